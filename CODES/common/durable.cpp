/*
 * Gathers paths in two sets until one commit hands them to the host.
 */
#include "common/durable.h"

#include <vector>

void Durable::file(const std::string &host_path)
{
    files_.insert(host_path);
}

void Durable::dir(const std::string &dir_prefix)
{
    dirs_.insert(dir_prefix);
}

host::Status Durable::commit(dos::Fs &fs)
{
    if (empty())
        return host::Status{};
    host::Status s = fs.sync_all(std::vector<std::string>(files_.begin(), files_.end()),
                                 std::vector<std::string>(dirs_.begin(), dirs_.end()));
    // Cleared only on success, so a repeated commit syncs the same paths again.
    if (s.ok()) {
        files_.clear();
        dirs_.clear();
    }
    return s;
}

#include "common/durable.h"

void Durable::file(const std::string &host_path)
{
    files_.push_back(host_path);
}

void Durable::dir(const std::string &dir_prefix)
{
    dirs_.insert(dir_prefix);
}

host::Status Durable::commit(dos::Fs &fs)
{
    if (empty())
        return host::Status{};
    host::Status s = fs.sync_all(files_, std::vector<std::string>(dirs_.begin(), dirs_.end()));
    if (s.ok()) {
        files_.clear();
        dirs_.clear();
    }
    return s;
}

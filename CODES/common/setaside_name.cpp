#include "common/setaside_name.h"

#include <cstdio>

#include "dos/file.h"

host::Status take_setaside_name(dos::Fs &fs, const std::string &dir, std::string *path)
{
    for (int n = 1; n <= 9999; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "morv%04d.bad", n);
        std::string candidate = dos::Fs::join(dir, name);
        dos::File *empty;
        host::Status st = fs.create_new(candidate, &empty);
        if (st.error == host::Error::Exists)
            continue;
        if (!st.ok())
            return st;
        st = dos::File::close(empty);
        if (!st.ok()) {
            fs.remove(candidate);
            return st;
        }
        *path = candidate;
        return host::Status{};
    }
    return host::Status::of(host::Error::Exists);
}

#include "MORVUTIL/netrecords.h"

#include <cstring>

#include "MORVRCV/morvrcv.h"

std::string record_dir(const net_networks_rec &rec)
{
    return std::string(rec.dir, strnlen(rec.dir, sizeof rec.dir));
}

std::string record_name(const net_networks_rec &rec)
{
    return std::string(rec.name, strnlen(rec.name, sizeof rec.name));
}

host::Status find_network_record(dos::Fs &fs, const std::string &dir, int *index,
                                 net_networks_rec *rec)
{
    host::Identity want;
    host::Status st = fs.identity(dir, &want);
    if (!st.ok())
        return st;
    for (int16_t n = 0; n <= MAX_NETNUM; ++n) {
        st = get_net_info(fs, n, rec);
        if (!st.ok())
            return st;
        host::Identity id;
        std::string rdir = record_dir(*rec);
        if (!rdir.empty() && fs.identity(rdir, &id).ok() && id == want) {
            *index = n;
            return host::Status{};
        }
    }
    return host::Status::of(host::Error::NotFound);
}

/*
 * Finds a network's record by asking the host whether two paths are the same directory, so
 * different spellings of one path still match.
 */
#include "MORVUTIL/netrecords.h"

#include <cstring>

#include "common/networks.h"

std::string record_dir(const net_networks_rec &rec)
{
    // A name that fills the field may have no NUL, so the length is bounded by the field's size.
    return std::string(rec.dir, strnlen(rec.dir, sizeof rec.dir));
}

std::string record_name(const net_networks_rec &rec)
{
    return std::string(rec.name, strnlen(rec.name, sizeof rec.name));
}

host::Status find_network_record(dos::Fs &fs, const std::string &dir, int *index,
                                 net_networks_rec *rec)
{
    dos::Found want;
    host::Status st = fs.stat(dir, dos::Accept::Anything, dos::Links::Follow, &want);
    if (!st.ok())
        return st;
    for (int16_t n = 0; n <= MAX_NETNUM; ++n) {
        st = get_net_info(fs, n, rec);
        if (!st.ok())
            return st;
        dos::Found found;
        std::string rdir = record_dir(*rec);
        // A record with no directory, or one that cannot be looked up, is passed over and does not
        // end the search.
        if (!rdir.empty() &&
            fs.stat(rdir, dos::Accept::Anything, dos::Links::Follow, &found).ok() &&
            found.info.id == want.info.id) {
            *index = n;
            return host::Status{};
        }
    }
    return host::Status::of(host::Error::NotFound);
}

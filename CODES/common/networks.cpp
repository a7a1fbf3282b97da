/*
 * Fetches one network's fixed-size record by its number, and explains a failure in words.
 * parse_netnum turns the argument into a number, get_net_info seeks to that record, and
 * net_info_missing looks at the file again to say why it was not available.
 */
#include "common/networks.h"

#include <memory>

#include "common/logtext.h"
#include "common/numbers.h"
#include "dos/file.h"

host::Status get_net_info(dos::Fs &fs, int16_t num, net_networks_rec *rec)
{
    if (num < 0 || num > MAX_NETNUM)
        return host::Status::of(host::Error::NotFound);
    std::unique_ptr<dos::File> f; // read only: closed by its handle
    host::Status s = fs.open(NETWORKS_PATH, dos::Mode::ReadBin, &f);
    if (!s.ok())
        return s;
    unsigned char raw[NET_RECORD_SIZE];
    size_t got = 0;
    s = f->seek(static_cast<int64_t>(num) * NET_RECORD_SIZE);
    if (s.ok())
        s = f->read(raw, sizeof raw, &got);
    if (!s.ok())
        return s;
    // A short read means the file ends before or inside this record; *rec is filled only from a
    // whole one.
    if (got != NET_RECORD_SIZE)
        return host::Status::of(host::Error::NotFound);
    decode_networks(raw, rec);
    return host::Status{};
}

std::string net_info_missing(dos::Fs &fs, const char *net_arg, int16_t num,
                             const host::Status &failed)
{
    // parse_netnum gives -1 for anything out of range, so the message quotes the argument instead
    // of the number.
    if (num < 0)
        return "the network number in \"" + log_safe(net_arg) + "\" lies outside 0 to " +
               std::to_string(MAX_NETNUM);
    if (!failed.not_found())
        return std::string(NETWORKS_PATH) + ": " + fs.describe(failed);
    // NotFound alone does not tell a missing file from one that is too short, so the file is
    // opened again and measured.
    std::unique_ptr<dos::File> f; // read only: closed by its handle
    host::Status st = fs.open(NETWORKS_PATH, dos::Mode::ReadBin, &f);
    if (st.not_found())
        return std::string(NETWORKS_PATH) + " is missing";
    int64_t size = 0;
    if (st.ok())
        st = f->size(&size);
    if (!st.ok())
        return std::string(NETWORKS_PATH) + ": " + fs.describe(st);
    // Records count from 0: a file of exactly 3 records holds 0 to 2, and asking for 3 ends here.
    int64_t records = size / NET_RECORD_SIZE, rest = size % NET_RECORD_SIZE;
    std::string holds = std::to_string(records) + " record(s)";
    if (rest > 0)
        holds += " and " + std::to_string(rest) + " byte(s) of one more";
    return "record " + std::to_string(num) + " of " + NETWORKS_PATH +
           " is not there: the file holds " + holds;
}

int16_t parse_netnum(const char *arg)
{
    // Without a first character to skip, arg + 1 would point past the NUL.
    if (arg[0] == '\0')
        return 0;
    Decimal d = scan_decimal(arg + 1);
    // Tests the full magnitude, not low16: 65548 would otherwise pass as 12. "-0" counts as 0, and
    // so does text without digits.
    if (d.magnitude > MAX_NETNUM || (d.negative && d.magnitude != 0))
        return -1; // however many digits follow
    return static_cast<int16_t>(d.magnitude);
}

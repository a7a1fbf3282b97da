#include "MORVSND/spoollist.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "common/le.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

// Where each field of a record begins.
constexpr size_t NAME_AT = 0, NAME_MAX = 12, ID_A_AT = 16, ID_B_AT = 24, SIZE_AT = 32,
                 MTIME_AT = 40, CTIME_AT = 48;

} // namespace

void encode_spool_entry(const dos::Entry &e, unsigned char out[SPOOL_LIST_RECORD_SIZE])
{
    std::memset(out, 0, SPOOL_LIST_RECORD_SIZE);
    std::memcpy(out + NAME_AT, e.name.data(), std::min(e.name.size(), NAME_MAX));
    le::put64(out + ID_A_AT, e.stamp.id.a);
    le::put64(out + ID_B_AT, e.stamp.id.b);
    le::put64(out + SIZE_AT, static_cast<uint64_t>(e.stamp.size));
    le::put64(out + MTIME_AT, static_cast<uint64_t>(e.stamp.mtime_ns));
    le::put64(out + CTIME_AT, static_cast<uint64_t>(e.stamp.ctime_ns));
}

dos::Entry decode_spool_entry(const unsigned char in[SPOOL_LIST_RECORD_SIZE])
{
    dos::Entry e;
    const char *name = reinterpret_cast<const char *>(in + NAME_AT);
    e.name.assign(name, strnlen(name, NAME_MAX));
    e.host_name = e.name;
    e.stamp.id.a = le::get64(in + ID_A_AT);
    e.stamp.id.b = le::get64(in + ID_B_AT);
    e.stamp.size = static_cast<int64_t>(le::get64(in + SIZE_AT));
    e.stamp.mtime_ns = static_cast<int64_t>(le::get64(in + MTIME_AT));
    e.stamp.ctime_ns = static_cast<int64_t>(le::get64(in + CTIME_AT));
    e.size = e.stamp.size;
    return e;
}

SpoolList::~SpoolList()
{
    if (made_)
        (void)fs_.remove(SPOOL_LIST_FILE); // best effort: the next run's listing writes over it
}

host::Status SpoolList::take(const std::string &spool_prefix, bool *scratch)
{
    *scratch = true;
    std::unique_ptr<dos::File> out;
    host::Status st = fs_.open_own(SPOOL_LIST_FILE, dos::Mode::WriteBin, &out);
    if (!st.ok())
        return st;
    made_ = true;
    long written = 0, headers = 0;
    bool put_failed = false;
    st = fs_.each_entry(spool_prefix, "*.*", [&](const dos::Entry &e) {
        unsigned char rec[SPOOL_LIST_RECORD_SIZE];
        encode_spool_entry(e, rec);
        host::Status put = out->write(rec, sizeof rec);
        if (put.ok()) {
            ++written;
            if (dos::match(HEADER_PATTERN, e.name.c_str()))
                ++headers;
        }
        put_failed = !put.ok();
        return put;
    });
    // Records are whole only once flushed: a failed close loses the tail.
    host::Status closed = out->close();
    if (closed.ok()) {
        listed_ = written;
        headers_ = headers;
    }
    *scratch = put_failed || (st.ok() && !closed.ok());
    return st.ok() ? closed : st;
}

host::Status SpoolList::each(const std::function<bool(const dos::Entry &)> &each) const
{
    if (listed_ == 0)
        return host::Status{};
    std::unique_ptr<dos::File> in;
    host::Status st = fs_.open_own(SPOOL_LIST_FILE, dos::Mode::ReadBin, &in);
    if (!st.ok())
        return st;
    for (long i = 0; i < listed_; ++i) {
        unsigned char rec[SPOOL_LIST_RECORD_SIZE];
        size_t got = 0;
        st = in->read(rec, sizeof rec, &got);
        if (st.ok() && got != sizeof rec)
            st = host::Status::of(host::Error::Io); // cut short by another hand
        if (!st.ok() || !each(decode_spool_entry(rec)))
            break;
    }
    return st;
}

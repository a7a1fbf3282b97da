#include "MORVSND/spoollist.h"

#include <cstring>

#include "common/le.h"
#include "dos/file.h"
#include "dos/names.h"

void encode_spool_entry(const dos::Entry &e, unsigned char out[SPOOL_LIST_RECORD_SIZE])
{
    std::memset(out, 0, SPOOL_LIST_RECORD_SIZE);
    std::memcpy(out, e.name.data(), std::min<size_t>(e.name.size(), 12));
    le::put64(out + 16, e.stamp.id.a);
    le::put64(out + 24, e.stamp.id.b);
    le::put64(out + 32, static_cast<uint64_t>(e.stamp.size));
    le::put64(out + 40, static_cast<uint64_t>(e.stamp.mtime_ns));
    le::put64(out + 48, static_cast<uint64_t>(e.stamp.ctime_ns));
}

dos::Entry decode_spool_entry(const unsigned char in[SPOOL_LIST_RECORD_SIZE])
{
    dos::Entry e;
    e.name.assign(reinterpret_cast<const char *>(in), strnlen(reinterpret_cast<const char *>(in), 12));
    e.host_name = e.name;
    e.stamp.id.a = le::get64(in + 16);
    e.stamp.id.b = le::get64(in + 24);
    e.stamp.size = static_cast<int64_t>(le::get64(in + 32));
    e.stamp.mtime_ns = static_cast<int64_t>(le::get64(in + 40));
    e.stamp.ctime_ns = static_cast<int64_t>(le::get64(in + 48));
    e.size = e.stamp.size;
    return e;
}

SpoolList::~SpoolList()
{
    if (made_)
        fs_.remove(SPOOL_LIST_FILE);
}

host::Status SpoolList::take(const std::string &spool_prefix, bool *scratch)
{
    *scratch = true;
    dos::File *out;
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
    host::Status closed = dos::File::close(out);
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
    dos::File *in;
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
    dos::File::close(in);
    return st;
}

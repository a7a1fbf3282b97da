#include "MORVRCV/framing.h"

#include <algorithm>
#include <unordered_set>

#include "common/le.h"

namespace {

// Whether records that agree stand at `pos` (before the end of the file).
// -1 with *error set when the host failed the read.
int agree_at(PacketSource &src, int64_t pos, host::Status *error)
{
    if (src.size() - pos < PACKET_RECORDS)
        return 0;
    const unsigned char *p = src.view(pos, PACKET_RECORDS, error);
    if (!p)
        return -1;
    return records_agree(p) ? 1 : 0;
}

// Where the header at `pos` ends its packet by `length`, when that is the
// end of the file or records that agree; 0 when it is neither; -1 with
// *error set when the host failed a read.
int64_t length_end(PacketSource &src, int64_t pos, host::Status *error)
{
    if (src.size() - pos < NET_HEADER_SIZE)
        return 0;
    const unsigned char *p = src.view(pos, NET_HEADER_SIZE, error);
    if (!p)
        return -1;
    int64_t end = pos + NET_HEADER_SIZE + le::get32(p + 18);
    if (end == src.size())
        return end;
    if (end > src.size())
        return 0;
    int agree = agree_at(src, end, error);
    return agree < 0 ? -1 : (agree ? end : 0);
}

// Whether a packet may end at `pos` (see the comment at the top of
// framing.h). -1 with *error set when the host failed a read.
int boundary_at(PacketSource &src, int64_t pos, host::Status *error)
{
    if (pos == src.size())
        return 1;
    int agree = agree_at(src, pos, error);
    if (agree != 0)
        return agree;
    int64_t end = length_end(src, pos, error);
    return end < 0 ? -1 : (end > 0 ? 1 : 0);
}

// Positions whose packets were found to lead into damage, so that a second
// walk through them stops at once. Kept small: forgetting costs time only.
class DeadEnds {
  public:
    bool has(int64_t pos) const { return set_.count(pos) != 0; }
    void add(int64_t pos)
    {
        if (set_.size() >= LIMIT)
            set_.clear();
        set_.insert(pos);
    }

  private:
    enum : size_t { LIMIT = 1 << 16 };
    std::unordered_set<int64_t> set_;
};

enum class Walk { Reaches, Fails, ReadError };

// Whether packets run from `start` (which must itself be sound) back to
// back to the end of the file, or to a torn tail there: each sound, or
// inconsistent but framed by its `length`. `stop` is where it failed.
Walk walk_from(PacketSource &src, int64_t start, const DeadEnds &dead, int64_t *stop,
               host::Status *error)
{
    int64_t q = start;
    for (;;) {
        if (q == src.size())
            return Walk::Reaches;
        *stop = q;
        if (dead.has(q))
            return Walk::Fails;
        Frame f = inspect_frame(src, q);
        switch (f.state) {
        case FrameState::Sound:
            q = f.end;
            continue;
        case FrameState::Inconsistent:
            if (q == start || f.end == 0)
                return Walk::Fails;
            q = f.end;
            continue;
        case FrameState::ReadError:
            *error = f.error;
            return Walk::ReadError;
        case FrameState::CutShort:
            return q == start ? Walk::Fails : Walk::Reaches;
        case FrameState::NoHeader:
        case FrameState::NoRecord:
        case FrameState::Unlinked:
            return Walk::Fails;
        }
    }
}

} // namespace

const unsigned char *FileSource::view(int64_t pos, size_t n, host::Status *error)
{
    if (pos >= start_ && pos + static_cast<int64_t>(n) <= start_ + static_cast<int64_t>(held_))
        return window_.data() + (pos - start_);
    size_t want = static_cast<size_t>(std::min<int64_t>(WINDOW, size_ - pos));
    held_ = 0;
    size_t got = 0;
    host::Status st = file_->seek(pos);
    if (st.ok())
        st = file_->read(window_.data(), want, &got);
    if (!st.ok()) {
        *error = st;
        return nullptr;
    }
    if (got < n) {
        // The file is shorter than it was when the run began.
        *error = host::Status::of(host::Error::Io);
        return nullptr;
    }
    start_ = pos;
    held_ = got;
    return window_.data();
}

dos::File::Copy FileSource::copy_to(dos::File *out, int64_t pos, int64_t n)
{
    dos::File::Copy c;
    // What the window holds goes first, from memory.
    if (pos >= start_ && pos < start_ + static_cast<int64_t>(held_)) {
        int64_t take = std::min<int64_t>(n, start_ + static_cast<int64_t>(held_) - pos);
        c.write_error = out->write(window_.data() + (pos - start_), static_cast<size_t>(take));
        if (!c.write_error.ok())
            return c;
        c.copied = take;
    }
    if (c.copied == n)
        return c;
    host::Status st = file_->seek(pos + c.copied);
    if (!st.ok()) {
        c.read_error = st;
        return c;
    }
    dos::File::Copy rest = file_->copy_to(out, n - c.copied);
    c.copied += rest.copied;
    c.read_error = rest.read_error;
    c.write_error = rest.write_error;
    if (c.copied < n && c.read_error.ok() && c.write_error.ok())
        c.read_error = host::Status::of(host::Error::Io); // shorter than it was when the run began
    return c;
}

Frame inspect_frame(PacketSource &src, int64_t pos)
{
    Frame f;
    f.pos = pos;
    int64_t left = src.size() - pos;
    if (left < NET_HEADER_SIZE) {
        f.state = FrameState::NoHeader;
        return f;
    }
    size_t n = static_cast<size_t>(std::min<int64_t>(left, PACKET_RECORDS));
    const unsigned char *p = src.view(pos, n, &f.error);
    if (!p)
        return f; // ReadError
    decode_net_header(p, f.wwiv);
    if (left < PACKET_RECORDS) {
        f.state = FrameState::NoRecord;
        return f;
    }
    decode_morvpkt(p + NET_HEADER_SIZE, f.record);
    if (!records_agree(p)) {
        f.state = FrameState::Inconsistent;
        f.end = length_end(src, pos, &f.error);
        if (f.end < 0)
            f.state = FrameState::ReadError;
        return f;
    }
    f.end = pos + PACKET_RECORDS + f.record.size;
    if (f.end > src.size()) {
        f.state = FrameState::CutShort;
        return f;
    }
    int boundary = boundary_at(src, f.end, &f.error);
    if (boundary < 0)
        f.state = FrameState::ReadError;
    else
        f.state = boundary ? FrameState::Sound : FrameState::Unlinked;
    return f;
}

int64_t resync(PacketSource &src, int64_t from, host::Status *error)
{
    DeadEnds dead;
    for (int64_t c = from; c + PACKET_RECORDS <= src.size(); ++c) {
        const unsigned char *p = src.view(c, PACKET_RECORDS, error);
        if (!p)
            return -1;
        if (!records_agree(p))
            continue;
        int64_t stop = c;
        Walk w = walk_from(src, c, dead, &stop, error);
        if (w == Walk::ReadError)
            return -1;
        if (w == Walk::Reaches)
            return c;
        // Every packet of this walk leads into the damage at `stop`.
        for (int64_t q = c; q < stop;) {
            dead.add(q);
            Frame f = inspect_frame(src, q);
            if (f.end <= q)
                break;
            q = f.end;
        }
        dead.add(stop);
    }
    return src.size();
}

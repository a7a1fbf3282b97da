#include "common/framing.h"

#include <algorithm>
#include <initializer_list>

#include "common/crc32.h"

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

// Whether `end` is the end of the file or records that agree stand there:
// 1 or 0, -1 when a read failed.
int frames_to(PacketSource &src, int64_t end, host::Status *error)
{
    if (end == src.size())
        return 1;
    if (end > src.size())
        return 0;
    return agree_at(src, end, error);
}

// Where the header at `pos` (whole) ends its packet by `length`, and by
// `size` when that field is there and not negative (else -1).
struct Ends {
    int64_t by_length = 0;
    int64_t by_size = -1;
};

Ends ends_of(const unsigned char *p, int64_t pos, int64_t have)
{
    Ends e;
    e.by_length = pos + NET_HEADER_SIZE + header_length(p);
    if (have >= RECORDS_THROUGH_SIZE) {
        int32_t size = record_size(p);
        if (size >= 0)
            e.by_size = pos + PACKET_RECORDS + size;
    }
    return e;
}

// Whether a packet may end at `pos` (see the comment at the top of
// framing.h). -1 with *error set when the host failed a read.
int boundary_at(PacketSource &src, int64_t pos, host::Status *error)
{
    if (pos == src.size())
        return 1;
    int64_t have = std::min<int64_t>(src.size() - pos, PACKET_RECORDS);
    if (have < NET_HEADER_SIZE)
        return 0;
    const unsigned char *p = src.view(pos, static_cast<size_t>(have), error);
    if (!p)
        return -1;
    if (have == PACKET_RECORDS && records_agree(p))
        return 1;
    bool torn_sender = sender_header(p);
    Ends e = ends_of(p, pos, have);
    if (torn_sender && e.by_length > src.size())
        return 1;
    int by_length = frames_to(src, e.by_length, error);
    if (by_length != 0)
        return by_length;
    return e.by_size < 0 ? 0 : frames_to(src, e.by_size, error);
}

// Whether the payload of `f` (records read), by its `size`, lies inside
// the file.
bool payload_inside(const PacketSource &src, const Frame &f)
{
    return f.record.size >= 0 && f.pos + PACKET_RECORDS + f.record.size <= src.size();
}

// Reads the payload of `f` (inside the file, its file record sealed) for
// its checksum into f->seal; false with f->state ReadError when a read
// failed.
bool read_seal(PacketSource &src, Frame *f)
{
    uint32_t crc = checksum_begin(f->record);
    host::Status st = src.crc_over(f->pos + PACKET_RECORDS, f->record.size, &crc);
    if (!st.ok()) {
        f->state = FrameState::ReadError;
        f->error = st;
        return false;
    }
    f->seal = check_seal(f->record, crc);
    return true;
}

// Lets the checksum of `f` decide: a matching one confirms the packet by
// its `size`, one that differs makes it damage (see framing.h).
void apply_seal(Frame *f, int64_t by_size)
{
    bool whole = f->state == FrameState::Sound || f->state == FrameState::Unlinked;
    if (f->seal == Seal::Differs && whole) {
        f->state = FrameState::Mismatch;
    } else if (f->seal == Seal::Matches && f->state == FrameState::Unlinked) {
        f->state = FrameState::Sound;
    } else if (f->seal == Seal::Matches && f->state == FrameState::Inconsistent && f->end == 0) {
        f->state = FrameState::Sound;
        f->end = by_size;
        f->by_size = true;
    }
}

// Whether a sealed packet's checksum could change what `f` is.
bool seal_counts(const PacketSource &src, const Frame &f)
{
    bool open = f.state == FrameState::Sound || f.state == FrameState::Unlinked ||
                (f.state == FrameState::Inconsistent && f.end == 0);
    return open && has_seal(f.record) && payload_inside(src, f);
}

// What stands at `pos`, its checksum read when `check` is set.
Frame frame_at(PacketSource &src, int64_t pos, bool check);

} // namespace

host::Status PacketSource::crc_over(int64_t pos, int64_t n, uint32_t *crc)
{
    while (n > 0) {
        size_t take = static_cast<size_t>(std::min<int64_t>(n, PACKET_RECORDS));
        host::Status st;
        const unsigned char *p = view(pos, take, &st);
        if (!p)
            return st;
        *crc = crc32_update(*crc, p, take);
        pos += static_cast<int64_t>(take);
        n -= static_cast<int64_t>(take);
    }
    return host::Status{};
}

host::Status FileSource::crc_over(int64_t pos, int64_t n, uint32_t *crc)
{
    // Through the window, a window at a time: a payload of any size costs
    // no memory, and its end, where the next packet's records stand, is
    // left in the window. Each read after the first goes on from the last.
    bool seek = true;
    while (n > 0) {
        int64_t held_end = window_.start + static_cast<int64_t>(window_.held);
        if (window_.held == 0 || pos < window_.start || pos >= held_end) {
            size_t want = static_cast<size_t>(
                std::min<int64_t>(static_cast<int64_t>(window_.capacity), size_ - pos));
            host::Status st =
                fill(window_, pos, static_cast<size_t>(std::min<int64_t>(n, want)), want, seek);
            if (!st.ok())
                return st;
            seek = false;
            held_end = window_.start + static_cast<int64_t>(window_.held);
        }
        int64_t take = std::min<int64_t>(n, held_end - pos);
        *crc = crc32_update(*crc, window_.bytes.get() + (pos - window_.start),
                            static_cast<size_t>(take));
        pos += take;
        n -= take;
    }
    return host::Status{};
}

unsigned char *FileSource::Buffer::data()
{
    if (!bytes)
        bytes.reset(new unsigned char[capacity]); // not cleared: only bytes read are looked at
    return bytes.get();
}

// Reads `want` bytes at `pos` into `buf`; at least `n` must come. `seek`
// false: the file stands at `pos` already.
host::Status FileSource::fill(Buffer &buf, int64_t pos, size_t n, size_t want, bool seek)
{
    buf.held = 0;
    size_t got = 0;
    host::Status st = seek ? file_->seek(pos) : host::Status{};
    if (st.ok())
        st = file_->read(buf.data(), want, &got);
    if (!st.ok())
        return st;
    if (got < n)
        return host::Status::of(host::Error::Io); // shorter than it was when the run began
    buf.start = pos;
    buf.held = got;
    return st;
}

const unsigned char *FileSource::view(int64_t pos, size_t n, host::Status *error)
{
    for (Buffer *b : {&window_, &lookup_})
        if (pos >= b->start &&
            pos + static_cast<int64_t>(n) <= b->start + static_cast<int64_t>(b->held))
            return b->bytes.get() + (pos - b->start);
    // Reading on from the window fills it anew; a look far ahead (the
    // records after a payload) reads only a little, so that it neither
    // costs a window's read nor drops the window the walk goes on in.
    bool onward = pos >= window_.start && pos < window_.start + 2 * static_cast<int64_t>(WINDOW);
    Buffer &buf = onward || window_.held == 0 ? window_ : lookup_;
    size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.capacity), size_ - pos));
    host::Status st = fill(buf, pos, n, want);
    if (!st.ok()) {
        *error = st;
        return nullptr;
    }
    return buf.bytes.get();
}

dos::File::Copy FileSource::copy_to(dos::File *out, int64_t pos, int64_t n)
{
    dos::File::Copy c;
    // What the window holds goes first, from memory.
    int64_t end = window_.start + static_cast<int64_t>(window_.held);
    if (pos >= window_.start && pos < end) {
        int64_t take = std::min<int64_t>(n, end - pos);
        c.write_error =
            out->write(window_.bytes.get() + (pos - window_.start), static_cast<size_t>(take));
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
    return frame_at(src, pos, true);
}

namespace {

Frame frame_at(PacketSource &src, int64_t pos, bool check)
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
    decode_net_header(p, &f.wwiv);
    if (left < PACKET_RECORDS) {
        f.state = FrameState::NoRecord;
        return f;
    }
    decode_morvpkt(p + NET_HEADER_SIZE, &f.record);
    if (!records_agree(p)) {
        Ends e = ends_of(p, pos, PACKET_RECORDS);
        f.state = FrameState::Inconsistent;
        int by_length = frames_to(src, e.by_length, &f.error);
        int by_size = by_length < 0 || e.by_size < 0 ? 0 : frames_to(src, e.by_size, &f.error);
        if (by_length < 0 || by_size < 0) {
            f.state = FrameState::ReadError;
        } else if (by_length) {
            f.end = e.by_length;
        } else if (by_size) {
            f.state = FrameState::Sound;
            f.end = e.by_size;
            f.by_size = true;
        }
        if (check && seal_counts(src, f) && read_seal(src, &f))
            apply_seal(&f, e.by_size);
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
    if (check && seal_counts(src, f) && read_seal(src, &f))
        apply_seal(&f, f.end);
    return f;
}

} // namespace

bool PacketWalker::next(Step *step)
{
    if (pos_ >= src_.size() || !error_.ok())
        return false;
    // A packet the search that ended the last damage read for its checksum
    // is not read again.
    bool checked = pos_ >= checked_.from && pos_ < checked_.to;
    Frame f = frame_at(src_, pos_, !checked && seals_ == Seals::Read);
    if (checked && f.state != FrameState::ReadError) {
        f.seal = has_seal(f.record) ? Seal::Matches : Seal::None;
        apply_seal(&f, f.end);
    }
    if (f.state == FrameState::ReadError) {
        error_ = f.error;
        return false;
    }
    step->frame = f;
    step->pos = pos_;
    step->packet = f.state == FrameState::Sound;
    step->end = step->packet ? f.end : damage_end(f);
    if (!error_.ok())
        return false;
    pos_ = step->end;
    return true;
}

// Reads the checksum of `g`, a packet a search standing at `search` met,
// when the searches' budget allows (what they read so far within a
// multiple of the bytes the walk has passed, and a megabyte, so that all of
// them read the file a bounded number of times, and a small file is never
// held to it): 1 when it matches, 0 when it differs or was not read, -1
// when a read failed (error_ says so).
int PacketWalker::seal_confirms(Frame *g, int64_t search)
{
    if (seals_ == Seals::Unread || !seal_counts(src_, *g) ||
        crc_bytes_ > WALK_BUDGET * (search - start_) + CRC_SLACK)
        return 0;
    crc_bytes_ += g->record.size;
    if (!read_seal(src_, g)) {
        error_ = g->error;
        return -1;
    }
    return g->seal == Seal::Matches ? 1 : 0;
}

// Where the extent of the packet that damage begins with ends, when it may
// be a torn packet (see the comment at the top of framing.h); its start
// when it may not.
int64_t PacketWalker::extent_end(const Frame &f)
{
    if (f.state == FrameState::CutShort || f.state == FrameState::Unlinked ||
        (f.state == FrameState::Mismatch && !f.by_size))
        return std::min(src_.size(), f.end);
    if (f.state != FrameState::Inconsistent && !f.by_size)
        return f.pos;
    unsigned char raw[NET_HEADER_SIZE];
    encode_net_header(f.wwiv, raw);
    if (!sender_header(raw))
        return f.pos;
    int64_t by_length = f.pos + NET_HEADER_SIZE + f.wwiv.length;
    int64_t by_size = f.record.size < 0 ? 0 : f.pos + PACKET_RECORDS + f.record.size;
    return std::min(src_.size(), std::max(by_length, by_size));
}

// Whether packets that are each confirmed (and whose records agree, and
// whose checksum matches where they carry one) run from `from` back to back
// exactly to the end of the file; *stop is where they do not. A walk that
// reaches the last failed walk's packets fails where that one did, so a run
// of many packets is walked once. False too when a read failed (error_
// says so). `search` is where the search that walks stands.
bool PacketWalker::runs_to_the_end(int64_t from, int64_t search, int64_t *stop)
{
    int64_t q = from;
    while (q < src_.size()) {
        while (trail_.at >= 0 && trail_.at < q && trail_.at < trail_.stop) {
            Frame t = frame_at(src_, trail_.at, false);
            ++steps_;
            if (t.state == FrameState::ReadError) {
                error_ = t.error;
                return false;
            }
            trail_.at = t.end;
        }
        if (trail_.at >= 0 && (trail_.at == q || q == trail_.stop)) {
            *stop = trail_.stop;
            return false;
        }
        Frame f = frame_at(src_, q, false);
        ++steps_;
        if (f.state == FrameState::ReadError) {
            error_ = f.error;
            return false;
        }
        int sealed =
            f.state == FrameState::Sound && has_seal(f.record) ? seal_confirms(&f, search) : 1;
        if (sealed < 0)
            return false;
        if (f.state != FrameState::Sound || f.by_size || sealed == 0) {
            *stop = q;
            trail_ = Trail{from, q};
            reach_ = std::max(reach_, q);
            return false;
        }
        q = f.end;
    }
    checked_ = Checked{from, src_.size()};
    return true;
}

// Where the damage that begins with `f` ends: where packets resume.
int64_t PacketWalker::damage_end(const Frame &f)
{
    if (f.state == FrameState::Inconsistent && f.end > 0)
        return f.end; // framed by its `length`
    int64_t extent = extent_end(f);
    trail_ = Trail{};
    steps_ = 0;
    reach_ = f.pos;
    int64_t c = f.pos + 1;
    while (c + PACKET_RECORDS <= src_.size()) {
        const unsigned char *p = src_.view(c, PACKET_RECORDS, &error_);
        if (!p)
            return 0;
        bool agree = records_agree(p);
        if (!agree && !sender_header(p)) {
            ++c;
            continue;
        }
        Frame g = frame_at(src_, c, false);
        if (g.state == FrameState::ReadError) {
            error_ = g.error;
            return 0;
        }
        if (agree && g.state == FrameState::Unlinked && c >= extent) {
            // Confirmed by its checksum, though no boundary follows it.
            int sealed = seal_confirms(&g, c);
            if (sealed < 0)
                return 0;
            if (sealed > 0) {
                checked_ = Checked{c, c + 1};
                return c;
            }
        }
        if (!agree || g.state != FrameState::Sound) {
            // A torn packet met on the way keeps its extent whole too.
            extent = std::max(extent, extent_end(g));
            ++c;
            continue;
        }
        if (c >= extent)
            return c;
        // Inside an extent: only packets that run on to the end.
        int64_t stop = c;
        if (runs_to_the_end(c, c, &stop))
            return c;
        if (!error_.ok())
            return 0;
        // Walks that cross one another without meeting could cost more
        // than the bytes they cover: past a budget in proportion to those,
        // the search goes on where the walk failed.
        bool over = steps_ > WALK_BUDGET * ((reach_ - f.pos) / PACKET_RECORDS + 64);
        c = !over ? c + 1 : (stop < extent ? stop + 1 : extent);
    }
    return src_.size();
}

host::Status scan_stretch(PacketSource &src, int64_t pos, int64_t end,
                          const std::function<host::Status(const FoundPacket &)> &each)
{
    int64_t q = pos;
    while (q + NET_HEADER_SIZE <= end) {
        host::Status st;
        int64_t have = std::min<int64_t>(end - q, PACKET_RECORDS);
        const unsigned char *p = src.view(q, static_cast<size_t>(have), &st);
        if (!p)
            return st;
        bool agree = have == PACKET_RECORDS && records_agree(p);
        if (!agree && !sender_header(p)) {
            ++q;
            continue;
        }
        FoundPacket found;
        found.pos = q;
        found.agree = agree;
        found.cut = have < PACKET_RECORDS;
        decode_net_header(p, &found.wwiv);
        unsigned char record[MORVPKT_SIZE] = {};
        std::copy(p + NET_HEADER_SIZE, p + have, record);
        decode_morvpkt(record, &found.record);
        Ends e = ends_of(p, q, have);
        int64_t next = agree ? e.by_size : std::max(e.by_length, e.by_size);
        found.whole = agree && next <= end;
        if (found.whole && has_seal(found.record)) {
            uint32_t crc = checksum_begin(found.record);
            st = src.crc_over(q + PACKET_RECORDS, found.record.size, &crc);
            if (!st.ok())
                return st;
            found.seal = check_seal(found.record, crc);
        }
        st = each(found);
        if (!st.ok())
            return st;
        if (!found.whole)
            break;
        q = next;
    }
    return host::Status{};
}

const char *found_state(const FoundPacket &p)
{
    if (p.whole && p.seal == Seal::Differs)
        return "checksum does not match";
    if (p.whole)
        return p.seal == Seal::Matches ? "whole, checksum matches" : "whole";
    if (p.agree)
        return "not whole";
    return p.cut ? "file record cut off" : "records disagree";
}

/*
 * Works out from the raw bytes which packets a file holds and where they end. agree() ties a
 * packet's two length fields together, frames_to() and boundary() judge where it may end, and the
 * verdicts on whole or damaged packets build on these. The constructor fills runs_ in one pass;
 * the object keeps only a pointer to the bytes, which must outlive it.
 */
#include "receiver_model.h"

#include <algorithm>
#include <string>

#include "builders.h"
#include "fuzz_support.h"

namespace fz {

namespace {

// A 24-byte header and a 49-byte file record come before the payload, which makes RECORDS 73.
enum { HEADER = 24, RECORDS = 73, LENGTH_AT = 18, SIZE_AT = 24 + 13, RESERVED_AT = 24 + 17 };

} // namespace

PacketReading::PacketReading(const unsigned char *d, size_t n) : d_(d), n_(n), runs_(n + 1, 0)
{
    // From the end backwards: a packet's end lies after it.
    for (size_t p = n; p-- > 0;) {
        if (!framed(p) || (sealed(p) && !seal_matches(p)))
            continue;
        // framed() has shown that this end lies within the file and at least 73 bytes on, so
        // runs_[end] is already settled.
        size_t end = static_cast<size_t>(end_by_size(p));
        runs_[p] = end == n || runs_[end] ? 1 : 0;
    }
}

bool PacketReading::sender(size_t p) const
{
    return p + HEADER <= n_ && le16(d_ + p + 8) == 27 && le16(d_ + p + 10) == 59 &&
           le16(d_ + p + 12) == 0 && le16(d_ + p + 22) == 0;
}

int64_t PacketReading::end_by_length(size_t p) const
{
    // Checks no bounds: the caller must know that the whole header lies in the file. The sum is
    // 64-bit, so a large length cannot wrap.
    return static_cast<int64_t>(p) + HEADER + le32(d_ + p + LENGTH_AT);
}

int64_t PacketReading::end_by_size(size_t p) const
{
    if (p + SIZE_AT + 4 > n_)
        return -1;
    int32_t size = static_cast<int32_t>(le32(d_ + p + SIZE_AT));
    return size < 0 ? -1 : static_cast<int64_t>(p) + RECORDS + size;
}

bool PacketReading::agree(size_t p) const
{
    if (p + RECORDS > n_)
        return false;
    int32_t size = static_cast<int32_t>(le32(d_ + p + SIZE_AT));
    // With size 100 the length must be 149, and both fields then give the end p + 173. Widening
    // keeps a size near the int32_t limit from overflowing.
    return size >= 0 &&
           static_cast<int64_t>(size) + 49 == static_cast<int64_t>(le32(d_ + p + LENGTH_AT));
}

bool PacketReading::frames_to(int64_t e) const
{
    if (e == static_cast<int64_t>(n_))
        return true;
    return e >= 0 && e < static_cast<int64_t>(n_) && agree(static_cast<size_t>(e));
}

bool PacketReading::boundary(int64_t e) const
{
    if (frames_to(e))
        return true;
    if (e < 0 || static_cast<size_t>(e) + HEADER > n_)
        return false;
    size_t p = static_cast<size_t>(e);
    if (sender(p) && end_by_length(p) > static_cast<int64_t>(n_))
        return true;
    // Looks one packet ahead only, by frames_to() and not boundary(), so a chain of disagreeing
    // headers does not count.
    return frames_to(end_by_length(p)) || (end_by_size(p) >= 0 && frames_to(end_by_size(p)));
}

bool PacketReading::sealed(size_t p) const
{
    return p + RECORDS <= n_ && std::equal(d_ + p + RESERVED_AT, d_ + p + RESERVED_AT + 8,
                                           reinterpret_cast<const unsigned char *>("MORVCRC1"));
}

bool PacketReading::seal_matches(size_t p) const
{
    int64_t end = end_by_size(p);
    if (!sealed(p) || end < 0 || end > static_cast<int64_t>(n_))
        return false;
    const unsigned char *r = d_ + p + RESERVED_AT;
    for (size_t i = 12; i < 32; ++i)
        if (r[i] != 0)
            return false;
    // The tests' own CRC, apart from the programs': name and size, then payload.
    const char *c = reinterpret_cast<const char *>(d_);
    uint32_t crc = th::crc32_of(std::string(c + p + HEADER, 17));
    crc = th::crc32_of(std::string(c + p + RECORDS, static_cast<size_t>(end) - p - RECORDS), crc);
    return le32(r + 8) == crc;
}

bool PacketReading::framed(size_t p) const
{
    if (!agree(p))
        return false;
    int64_t end = end_by_size(p);
    return end <= static_cast<int64_t>(n_) && boundary(end);
}

bool PacketReading::confirmed(size_t p) const
{
    if (!agree(p))
        return false;
    // A seal that fails is final, even when the packet ends at a boundary.
    return sealed(p) ? seal_matches(p) : framed(p);
}

bool PacketReading::by_size(size_t p) const
{
    // A length that frames wins, so this and framed_by_length() are never both true for one
    // position.
    if (p + RECORDS > n_ || agree(p) || frames_to(end_by_length(p)))
        return false;
    if (sealed(p))
        return seal_matches(p);
    return end_by_size(p) >= 0 && frames_to(end_by_size(p));
}

bool PacketReading::framed_by_length(size_t p) const
{
    return p + RECORDS <= n_ && !agree(p) && frames_to(end_by_length(p));
}

size_t PacketReading::extent(size_t p) const
{
    if (agree(p))
        return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n_), end_by_size(p)));
    if (p + RECORDS > n_ || !sender(p))
        return p;
    // The farther end counts, cut at the file's end: length 100 and size 500 at position 0 give
    // 124 and 573, so 573, or 400 in a 400-byte file. A size end of -1 loses to the other.
    int64_t end = std::max(end_by_length(p), end_by_size(p));
    return static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n_), end));
}

bool PacketReading::runs_to_the_end(size_t p) const
{
    return p < n_ && runs_[p] == 1;
}

std::vector<PacketReading::Held> PacketReading::held_whole(size_t s, size_t e) const
{
    std::vector<Held> out;
    size_t q = s;
    while (q + HEADER <= e) {
        bool agrees = q + RECORDS <= e && agree(q);
        if (!agrees && !sender(q)) {
            ++q;
            continue;
        }
        if (!agrees || end_by_size(q) > static_cast<int64_t>(e))
            break;
        out.push_back({q, static_cast<int32_t>(le32(d_ + q + SIZE_AT))});
        // Moves on by at least 73 bytes, so the loop ends; bytes there that start no packet are
        // skipped again.
        q = static_cast<size_t>(end_by_size(q));
    }
    return out;
}

} // namespace fz

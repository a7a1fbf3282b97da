// Unit tests of how the receiver frames a packet file: which packets are
// sound, and where packets resume after damage, on bytes held in memory,
// including a host whose reads fail (a run reaches that only by chance).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "MORVRCV/framing.h"
#include "harness.h"

namespace {

// Packet-file bytes in memory; reads at or past `fail_from` fail with EIO.
class MemorySource : public PacketSource {
  public:
    explicit MemorySource(std::string bytes, int64_t fail_from = -1)
        : bytes_(std::move(bytes)), fail_from_(fail_from)
    {
    }
    int64_t size() const override { return static_cast<int64_t>(bytes_.size()); }
    const unsigned char *view(int64_t pos, size_t n, host::Status *error) override
    {
        if (fail_from_ >= 0 && pos + static_cast<int64_t>(n) > fail_from_) {
            *error = host::Status::of(host::Error::Io, 5);
            return nullptr;
        }
        return reinterpret_cast<const unsigned char *>(bytes_.data()) + pos;
    }
    dos::File::Copy copy_to(dos::File *, int64_t, int64_t) override
    {
        dos::File::Copy c;
        c.read_error = host::Status::of(host::Error::Io, 5);
        return c;
    }

  private:
    std::string bytes_;
    int64_t fail_from_;
};

std::string raw_packet(const std::string &fn, int32_t size, uint32_t length, const std::string &payload)
{
    th::NetHeader h;
    h.length = length;
    return th::net_header_bytes(h) + th::morvpkt_bytes(fn, size) + payload;
}

TEST(Framing, PacketsResumeWhereSoundPacketsRunToTheEnd)
{
    const std::string A = th::packet("A.TXT", "alpha"); // 78 bytes
    const std::string B = th::packet("B.TXT", th::pattern_bytes(500));
    // A packet file carried as a payload: its packets are no packets of ours
    // only as long as the carrying packet's header is intact.
    const std::string inner = th::packet("INNER.NET", A + A);
    const std::string shortened = raw_packet("S.TXT", 500, 349, th::pattern_bytes(300));
    struct Case {
        const char *what;
        std::string bytes;
        int64_t from;
        int64_t want; // what resync returns
    };
    const Case cases[] = {
        {"a stray byte", "x" + A + B, 1, 1},
        {"searching from inside the first packet", A + B, 1, 78},
        {"a forged header whose packets die before the end",
         "zz" + th::packet("F.TXT", "f") + "junk!" + A + B, 1, 2 + 74 + 5},
        {"through a packet framed by its length only", "?" + A + shortened + B, 1, 1},
        {"ending in a packet cut short", "?" + A + B.substr(0, 100), 1, 1},
        {"ending in a tail too short to tell", "?" + A + B.substr(0, 50), 1, 1 + 78 + 50},
        {"the carried packet file, once its carrier is damaged", "#" + inner.substr(1) + B, 1, 73},
        {"nothing to resume at", "?" + A.substr(0, 60) + B.substr(0, 200), 1, 261},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource src(c.bytes);
        host::Status error;
        EXPECT_EQ(resync(src, c.from, &error), c.want);
        EXPECT_TRUE(error.ok());
    }
}

TEST(Framing, WhatStandsAtAPosition)
{
    const std::string A = th::packet("A.TXT", "alpha");
    const std::string B = th::packet("B.TXT", th::pattern_bytes(500));
    struct Case {
        const char *what;
        std::string bytes;
        FrameState state;
        int64_t end;
    };
    const Case cases[] = {
        {"sound, at the end", A, FrameState::Sound, 78},
        {"sound, before another", A + B, FrameState::Sound, 78},
        {"sound, before a packet framed by its length",
         A + raw_packet("S.TXT", 500, 349, th::pattern_bytes(300)) + A, FrameState::Sound, 78},
        {"followed by garbage", A + th::pattern_bytes(80, 2), FrameState::Unlinked, 78},
        {"followed by a torn header", A + B.substr(0, 30), FrameState::Unlinked, 78},
        {"cut short", B.substr(0, 300), FrameState::CutShort, 573},
        {"size and length disagree", raw_packet("S.TXT", 500, 349, th::pattern_bytes(300)) + A,
         FrameState::Inconsistent, 373},
        {"size and length disagree, length leads nowhere",
         raw_packet("S.TXT", 500, 348, th::pattern_bytes(300)) + A, FrameState::Inconsistent, 0},
        {"no file record", A.substr(0, 40), FrameState::NoRecord, 0},
        {"no header", A.substr(0, 23), FrameState::NoHeader, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource src(c.bytes);
        Frame f = inspect_frame(src, 0);
        EXPECT_EQ(static_cast<int>(f.state), static_cast<int>(c.state));
        EXPECT_EQ(f.end, c.end);
    }
}

TEST(Framing, AFailedReadIsTheHostsFailureNotDamage)
{
    const std::string A = th::packet("A.TXT", "alpha");
    const std::string bytes = A + A + A;
    // The look at the next packet's records fails.
    MemorySource looking_ahead(bytes, 100);
    Frame f = inspect_frame(looking_ahead, 0);
    EXPECT_EQ(static_cast<int>(f.state), static_cast<int>(FrameState::ReadError));
    EXPECT_EQ(f.error.error, host::Error::Io);
    // The search for where packets resume fails part-way.
    MemorySource searching("?" + bytes, 120);
    host::Status error;
    EXPECT_EQ(resync(searching, 1, &error), -1);
    EXPECT_EQ(error.error, host::Error::Io);
}

} // namespace

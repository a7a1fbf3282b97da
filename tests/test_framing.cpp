// Unit tests of how the receiver frames a packet file: which packets are
// sound, and where packets resume after damage, on bytes held in memory,
// including a host whose reads fail (a run reaches that only by chance).
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>

#include "common/framing.h"
#include "common/packet.h"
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

std::string raw_packet(const std::string &fn, int32_t size, uint32_t length,
                       const std::string &payload)
{
    th::NetHeader h;
    h.length = length;
    return th::net_header_bytes(h) + th::morvpkt_bytes(fn, size) + payload;
}

// The steps of a walk, written "P 0+78" for a packet, "D 78+82" for damage.
std::string steps_of(const std::string &bytes)
{
    MemorySource src(bytes);
    PacketWalker walker(src);
    Step step;
    std::string out;
    while (walker.next(&step))
        out += std::string(out.empty() ? "" : " ") + (step.packet ? "P " : "D ") +
               std::to_string(step.pos) + "+" + std::to_string(step.end - step.pos);
    EXPECT_TRUE(walker.error().ok());
    return out;
}

// Bytes, and the steps of their walk.
struct WalkCase {
    const char *what;
    std::string bytes;
    std::string steps;
};

void expect_walks(std::initializer_list<WalkCase> cases)
{
    for (const WalkCase &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(steps_of(c.bytes), c.steps);
    }
}

TEST(Framing, EveryPacketTheBytesConfirmIsDeliveredWhateverDamageLiesElsewhere)
{
    const std::string A = th::packet("A.TXT", "alpha");                // 78 bytes
    const std::string B = th::packet("B.TXT", th::pattern_bytes(500)); // 573
    const std::string C = th::packet("C.TXT", "charlie");              // 80
    th::NetHeader flipped;
    flipped.length = 5 + 49 + 0x100; // one bit of `length` flipped
    const std::string A_flipped =
        th::net_header_bytes(flipped) + th::morvpkt_bytes("A.TXT", 5) + "alpha";
    // A packet file carried as a payload, then torn by 5 bytes in transit.
    const std::string carrier = th::packet("OLD.NET", A + B + C);
    const std::string torn_carrier = carrier.substr(0, carrier.size() - 5);
    const std::string shortened = raw_packet("S.TXT", 500, 349, th::pattern_bytes(300));
    expect_walks({
        {"packets back to back", A + B + C, "P 0+78 P 78+573 P 651+80"},
        {"a few bytes of garbage after a whole packet", A + "xyz", "D 0+81"},
        {"a header torn short of 24 bytes after a whole packet", A + B + C.substr(0, 23),
         "P 0+78 D 78+596"},
        {"a header torn after 24 bytes: the next packet was being written", A + B.substr(0, 30),
         "P 0+78 D 78+30"},
        {"one bit of the second packet's length flipped", C + A_flipped + B,
         "P 0+80 P 80+78 P 158+573"},
        {"garbage, two packets, garbage, a packet",
         A + th::pattern_bytes(40, 3) + B + C + th::pattern_bytes(30, 4) + A,
         "D 0+118 P 118+573 D 691+110 P 801+78"},
        {"a stray byte, two packets, a torn tail", A + "#" + B + C + A.substr(0, 30),
         "D 0+79 P 79+573 P 652+80 D 732+30"},
        {"damage at the start", "??" + A + B, "D 0+2 P 2+78 P 80+573"},
        {"a packet framed by its length only", A + shortened + B, "P 0+78 D 78+373 P 451+573"},
        {"torn, then the next packets appended behind it", B.substr(0, 200) + A + C,
         "D 0+200 P 200+78 P 278+80"},
        {"a torn carried packet file: nothing from inside it", torn_carrier,
         "D 0+" + std::to_string(torn_carrier.size())},
        {"a torn carried packet file, then an appended packet", torn_carrier.substr(0, 300) + C,
         "D 0+300 P 300+80"},
        {"two torn carried packet files, then an appended packet",
         torn_carrier.substr(0, 300) + "?" + torn_carrier.substr(0, 300) + C, "D 0+601 P 601+80"},
    });
}

// A stretch of damage names what it held, so that the sysop can ask for it.
TEST(Framing, TheScanOfAStretchNamesThePacketsInIt)
{
    const std::string A = th::packet("A.TXT", "alpha");
    const std::string B = th::packet("B.TXT", th::pattern_bytes(500));
    const std::string bytes = "??" + A + "x" + B.substr(0, 100);
    MemorySource src(bytes);
    std::string seen;
    host::Status st =
        scan_stretch(src, 0, static_cast<int64_t>(bytes.size()), [&](const FoundPacket &p) {
            seen += std::string(p.record.fn) + "@" + std::to_string(p.pos) +
                    (p.whole ? " whole " : " torn ");
            return host::Status{};
        });
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(seen, "A.TXT@2 whole B.TXT@81 torn ");
}

std::string flipped_bit(std::string bytes, size_t pos, int bit = 0)
{
    char c = static_cast<char>(bytes.at(pos) ^ (1 << bit));
    return bytes.replace(pos, 1, 1, c);
}

// A sealed packet is read for its checksum: one that differs is damage
// wherever it stands, one that matches confirms the packet whatever the
// bytes after it are.
TEST(Framing, AChecksumDecidesWhatTheBytesAroundAPacketCannot)
{
    const std::string A = th::sealed(th::packet("A.TXT", "alpha")); // 78 bytes
    const std::string B = th::sealed(th::packet("B.TXT", th::pattern_bytes(500)));
    const std::string C = th::sealed(th::packet("C.TXT", "charlie")); // 80
    const std::string B_plain = th::packet("B.TXT", th::pattern_bytes(500));
    // Its size and length one smaller, the file ending where they say.
    std::string A_shorter = flipped_bit(flipped_bit(flipped_bit(A, 37), 18), 18, 1).substr(0, 77);
    th::NetHeader h;
    h.length = 5 + 49 + 0x100;
    const std::string A_long = th::sealed(th::packet("A.TXT", "alpha", h));
    std::string A_zero = A;
    A_zero.replace(24 + 17 + 8, 4, std::string(4, '\0'));
    expect_walks({
        {"sealed packets back to back", A + B + C, "P 0+78 P 78+573 P 651+80"},
        {"a payload bit flipped", flipped_bit(A, 75, 3) + B, "D 0+78 P 78+573"},
        {"a name bit flipped", flipped_bit(A, 24, 1) + B, "D 0+78 P 78+573"},
        {"size and length one smaller", B + A_shorter, "P 0+573 D 573+77"},
        {"the tag with a zero checksum", A_zero + B, "D 0+78 P 78+573"},
        {"the last packet's payload bit flipped", B + flipped_bit(C, 79), "P 0+573 D 573+80"},
        {"a whole sealed packet, then garbage", A + "xyz", "P 0+78 D 78+3"},
        {"a whole sealed packet, then a header torn short", A + B.substr(0, 23), "P 0+78 D 78+23"},
        {"damage, then a sealed packet and garbage", "??" + A + "xyz", "D 0+2 P 2+78 D 80+3"},
        {"the same unsealed: one stretch", "??" + th::packet("A.TXT", "alpha") + "xyz", "D 0+83"},
        {"length damaged, garbage after: its size and checksum frame it", A_long + "xyz",
         "P 0+78 D 78+3"},
        {"length damaged and a payload bit flipped", flipped_bit(A_long, 76) + B,
         "D 0+78 P 78+573"},
        {"torn, the next packets appended behind it, its size reaching into them",
         B.substr(0, 200) + A + C + B_plain, "D 0+200 P 200+78 P 278+80 P 358+573"},
    });
    // A walk that leaves checksums unread takes sealed packets as any other.
    MemorySource src(flipped_bit(A, 75, 3) + A + "xyz");
    PacketWalker walker(src, 0, Seals::Unread);
    Step step;
    ASSERT_TRUE(walker.next(&step));
    EXPECT_TRUE(step.packet);
    ASSERT_TRUE(walker.next(&step));
    EXPECT_FALSE(step.packet);
    EXPECT_EQ(step.end - step.pos, 81);
}

// Sealed packets nested one in another, each claiming the rest of the file
// and each with a checksum that differs: the search after the first reads
// them for their checksums only within its budget (past a megabyte), so
// the file is read a bounded number of times, not once per packet.
TEST(Framing, TheChecksumsASearchReadsAreHeldToItsBudget)
{
    const int nested = 400;
    const size_t size = 73 * nested + 200000;
    std::string bytes;
    for (int k = 0; k < nested; ++k) {
        int32_t left = static_cast<int32_t>(size - bytes.size() - 73);
        th::NetHeader h;
        h.length = static_cast<uint32_t>(left + 49);
        std::string records = th::net_header_bytes(h) + th::morvpkt_bytes("N.TXT", left);
        records.replace(24 + 17, 12, "MORVCRC1\xff\xff\xff\xff"); // a tag, a wrong checksum
        bytes += records;
    }
    bytes += th::pattern_bytes(size - bytes.size());
    class Counting : public MemorySource {
      public:
        using MemorySource::MemorySource;
        host::Status crc_over(int64_t pos, int64_t n, uint32_t *crc) override
        {
            read += n;
            return MemorySource::crc_over(pos, n, crc);
        }
        int64_t read = 0;
    } src(bytes);
    PacketWalker walker(src);
    Step step;
    ASSERT_TRUE(walker.next(&step));
    EXPECT_FALSE(step.packet);
    EXPECT_EQ(step.end, static_cast<int64_t>(size));
    EXPECT_GE(src.read, static_cast<int64_t>(size) * 2); // the search did read some
    EXPECT_LE(src.read, static_cast<int64_t>(size) * 12);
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
        {"followed by a header torn short", A + B.substr(0, 23), FrameState::Unlinked, 78},
        {"followed by a sender's header, torn", A + B.substr(0, 30), FrameState::Sound, 78},
        {"length damaged, size frames it",
         raw_packet("S.TXT", 300, 1349, th::pattern_bytes(300)) + A, FrameState::Sound, 373},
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
    PacketWalker walker(searching);
    Step step;
    EXPECT_FALSE(walker.next(&step));
    EXPECT_EQ(walker.error().error, host::Error::Io);
}

TEST(Framing, WhereDamageStartsAndWhatARecoveryCouldSendAgain)
{
    const std::string A = th::packet("A.TXT", "alpha"); // 78 bytes
    const std::string C = th::packet("C.TXT", "charlie");
    th::NetHeader flipped;
    flipped.length = 5 + 49 + 0x100;
    const std::string A_flipped =
        th::net_header_bytes(flipped) + th::morvpkt_bytes("A.TXT", 5) + "alpha";
    struct Case {
        const char *what;
        std::string bytes;
        bool damaged;
        int64_t at;
        int whole;
    };
    const Case cases[] = {
        {"whole", A + C, false, 0, 2},
        // A is not followed by a boundary: damage from 0, A made out in it.
        {"garbage after a packet", A + "???" + C, true, 0, 2},
        {"a length framed by its size", A + A_flipped + C, true, 78, 3},
        {"a torn tail", A + C.substr(0, 30), true, 78, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        MemorySource src(c.bytes);
        Damage d;
        ASSERT_TRUE(find_damage(src, &d).ok());
        EXPECT_EQ(d.at.has_value(), c.damaged);
        if (c.damaged && d.at) {
            EXPECT_EQ(*d.at, c.at);
        }
        EXPECT_EQ(d.whole, c.whole);
    }
    // A read that fails is said, not taken for damage or for a whole file.
    MemorySource failing(A + A + A, 100);
    Damage d;
    EXPECT_EQ(find_damage(failing, &d).error, host::Error::Io);
}

TEST(Framing, TheWalkStopsWhenAskedAndCountsWhatItWalked)
{
    const std::string A = th::packet("A.TXT", "alpha");
    MemorySource src(A + "???" + A + A);
    WalkTally all;
    int steps = 0;
    ASSERT_TRUE(walk_packet_file(src, 0, &all, [&](const Step &) { return ++steps > 0; }).ok());
    EXPECT_EQ(steps, 3);
    EXPECT_EQ(all.packets, 2);
    EXPECT_EQ(all.damaged, 1);
    ASSERT_TRUE(all.first_damage.has_value());
    EXPECT_EQ(*all.first_damage, 0);
    WalkTally first;
    steps = 0;
    ASSERT_TRUE(walk_packet_file(src, 0, &first, [&](const Step &) { return ++steps < 1; }).ok());
    EXPECT_EQ(steps, 1);
    EXPECT_EQ(first.damaged, 1);
    EXPECT_EQ(first.packets, 0);
}

} // namespace

// Unit tests of what both programs stand on: the packet records, the
// configuration reading, the banner clock, the DOS name rules and the host
// layer's file system behaviour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "common/config.h"
#include "common/records.h"
#include "common/runlog.h"
#include "compat.h"
#include "dos/file.h"
#include "dos/fs.h"
#include "dos/names.h"
#include "fault_host.h"
#include "harness.h"
#include "host/host.h"

namespace {

// The length is given, not found: the records hold zero bytes, and a string built from the pointer
// alone would end at the first of them.
std::string bytes(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

using host::Error;

// Compares by kind of failure alone. A Status carries more than that (one below is built with a
// second number), and what else it holds may differ between hosts.
Error err(const host::Status &s)
{
    return s.error;
}

// Reads what is left of `f` in one go.
std::string read_rest(dos::File *f)
{
    std::string out;
    char buf[4096];
    size_t n = 0;
    // The loop ends at a read of zero bytes or at a read that fails, and either way the caller
    // gets what came before. A test that expects certain content therefore sees a failed read as a
    // shorter string.
    while (f->read(buf, sizeof buf, &n).ok() && n > 0)
        out.append(buf, n);
    return out;
}

// Opens `path` in `mode`, reads it whole and closes it; "<error N>" when it
// cannot be opened.
std::string slurp(dos::Fs &fs, const std::string &path, dos::Mode mode)
{
    std::unique_ptr<dos::File> f;
    host::Status s = fs.open(path, mode, &f);
    // The failure comes back as text, so a comparison with the expected content fails and prints
    // the error's number, and callers need no second check.
    if (!s.ok())
        return "<error " + std::to_string(static_cast<int>(s.error)) + ">";
    return read_rest(f.get());
}

// ---- Packet records -------------------------------------------------------------------

TEST(Records, PacketHeaderIsPackedLittleEndianIn24Bytes)
{
    // Every byte of the two-byte and four-byte fields is chosen so that its place shows: tosys
    // 0x0102 must come out as 02 01, and daten 0x11121314 as 14 13 12 11. fromsys and length have
    // their top bit set, so a sign extended on the way would show too.
    net_header_rec h;
    h.tosys = 0x0102;
    h.touser = 0x0304;
    h.fromsys = 0xFFFE;
    h.fromuser = 0x0708;
    h.main_type = 27;
    h.minor_type = 59;
    h.list_len = 0x0D0E;
    h.daten = 0x11121314;
    h.length = 0xF5161718;
    h.method = 0x191A;
    unsigned char out[30];
    // The buffer is six bytes longer than the record and filled with 0xEE. Seven two-byte fields,
    // two of four bytes and a last one of two make 14 + 8 + 2 = 24, so bytes 24 to 29 must still
    // be 0xEE after the encoding.
    std::memset(out, 0xEE, sizeof out);
    encode_net_header(h, out);
    // The explicit 24 is needed because the literal holds zero bytes: taken as a C string it would
    // end after 0x1B, the ninth byte, and the comparison would cover only the first fields.
    const std::string expected("\x02\x01\x04\x03\xFE\xFF\x08\x07\x1B\x00\x3B\x00\x0E\x0D"
                               "\x14\x13\x12\x11\x18\x17\x16\xF5\x1A\x19",
                               24);
    EXPECT_EQ(bytes(out, 24), expected);
    EXPECT_EQ(bytes(out + 24, 6), std::string(6, '\xEE')) << "the header takes exactly 24 bytes";

    th::NetHeader b; // the test builder lays the same record out on its own
    // main_type and minor_type are not set here, yet the bytes must equal the expected ones, so
    // the builder's own defaults have to be 27 and 59. Whoever changes those two values in h above
    // must set them here as well.
    b.tosys = 0x0102, b.touser = 0x0304, b.fromsys = 0xFFFE, b.fromuser = 0x0708;
    b.list_len = 0x0D0E, b.daten = 0x11121314, b.length = 0xF5161718, b.method = 0x191A;
    EXPECT_EQ(th::net_header_bytes(b), expected);

    // None of the wanted values is 0, so a field that decode_net_header leaves alone shows up as a
    // mismatch instead of passing by chance.
    net_header_rec back;
    std::memset(&back, 0, sizeof back);
    decode_net_header(out, &back);
    // Fields of a packed record are copied out before comparing: a reference
    // to one may be misaligned.
    const uint32_t got[] = {back.tosys,     back.touser,     back.fromsys,  back.fromuser,
                            back.main_type, back.minor_type, back.list_len, back.daten,
                            back.length,    back.method};
    const uint32_t want[] = {0x0102, 0x0304, 0xFFFE,     0x0708,     27,
                             59,     0x0D0E, 0x11121314, 0xF5161718, 0x191A};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], want[i]) << "field " << i;
}

// Encodes a record, compares it byte for byte with one put together by hand, then decodes those
// bytes and compares the fields again. The layout is 13 bytes of name, 4 of size and 32 of
// resbyte, 49 in all. Both directions are held against known bytes or values, so an encoder and a
// decoder that were wrong in the same way could not cancel each other out.
TEST(Records, FileRecordIsPackedLittleEndianIn49Bytes)
{
    struct Case {
        int32_t size;
        const char *le;
    };
    // The sizes cover four distinct bytes, a negative number (-2 is FE FF FF FF in two's
    // complement), the smallest 32-bit value and zero. Two of the strings hold zero bytes, which
    // is why they are later read with a fixed length of 4.
    const Case cases[] = {{0x12345678, "\x78\x56\x34\x12"},
                          {-2, "\xFE\xFF\xFF\xFF"},
                          {INT32_MIN, "\x00\x00\x00\x80"},
                          {0, "\x00\x00\x00\x00"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        morvpkt p;
        // Thirteen bytes are the twelve characters and the terminating NUL: the longest 8.3 name
        // fills the field to its end, with no room for padding.
        std::memcpy(p.fn, "ABCDEFGH.TXT", 13);
        p.size = c.size;
        for (int i = 0; i < 32; ++i)
            p.resbyte[i] = static_cast<uint8_t>(0xA0 + i);
        unsigned char out[55];
        std::memset(out, 0xEE, sizeof out);
        encode_morvpkt(p, out);
        std::string res;
        for (int i = 0; i < 32; ++i)
            res += static_cast<char>(0xA0 + i);
        EXPECT_EQ(bytes(out, 49), std::string("ABCDEFGH.TXT\0", 13) + std::string(c.le, 4) + res);
        EXPECT_EQ(bytes(out + 49, 6), std::string(6, '\xEE'))
            << "the record takes exactly 49 bytes";

        // Starting from zeroes, a size that decode_morvpkt did not fill in would show in the three
        // cases whose size is not 0.
        morvpkt back;
        std::memset(&back, 0, sizeof back);
        decode_morvpkt(out, &back);
        EXPECT_EQ(std::string(back.fn, 13), std::string(p.fn, 13));
        // EXPECT_EQ takes its arguments by reference; the cast hands it an aligned copy of the
        // size instead of a reference into the record.
        EXPECT_EQ(static_cast<int32_t>(back.size), c.size);
        EXPECT_EQ(std::memcmp(back.resbyte, p.resbyte, 32), 0);
    }
}

// ---- Configuration -------------------------------------------------------------------

// Runs each case in a fresh current directory, as the programs find
// morvsnd.cfg there.
class Config : public ::testing::Test {
  protected:
    // The configuration is read by a fixed name with no directory, so each test has to make its
    // scratch directory the current one. TearDown runs before the fixture's members are destroyed,
    // which means the process has already left the directory when dir goes away.
    th::TempDir dir;
    std::string old_cwd;

    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        // The current directory belongs to the whole process, not to the test. It has to be put
        // back in TearDown, or later tests in the same run would resolve their relative paths
        // here.
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }
};

TEST_F(Config, SenderReadFillsSpoolAndNetworkDirectories)
{
    std::string ten;
    std::vector<std::string> ten_dirs;
    for (int n = 1; n <= 10; ++n) {
        ten += "net" + std::to_string(n) + "/\r\n";
        ten_dirs.push_back("net" + std::to_string(n) + "/");
    }
    // The lengths stand on both sides of the limit. A read takes at most 59 characters with the
    // line end among them, so 58 and a line end just fit. A line of 59 passes only as b59 does, at
    // the end of the file with no line end after it; x59 followed by CR LF is refused.
    const std::string x59(59, 'x'), a58(58, 'a'), b59(59, 'b'), l70(70, 'L');
    // A directory that ends in neither slash nor backslash gets the host's separator: "sp" becomes
    // "sp" + S, while "spool/" and "SPOOL\" stay as written. An empty network line stays empty,
    // since a separator alone would name the root directory.
    const std::string S(1, th::separator()); // what a value without one gets
    // The two members with defaults must stay last, because most cases leave them out. A case that
    // gives its own inbound has to give why as well, which is why some end in two strings of which
    // the first is empty.
    struct Case {
        const char *what;
        const char *cfg_file; // nullptr: no morvsnd.cfg
        std::string cfg;
        CfgRead result;
        std::string spool;
        std::vector<std::string> nets; // the rest are empty
        std::string log;
        std::string why = "";        // CfgRead::Refused: the reason
        std::string inbound = "in/"; // CfgRead::Read: line 1
    };
    std::vector<Case> cases = {
        {"no file", nullptr, "", CfgRead::NotOpened, "", {}, ""},
        {"empty file", "morvsnd.cfg", "", CfgRead::Line2Invalid, "", {}, ""},
        {"line 1 only", "morvsnd.cfg", "in/\r\n", CfgRead::Line2Invalid, "", {}, ""},
        {"line 2 empty", "morvsnd.cfg", "in/\r\n\r\nnet1/\r\n", CfgRead::Line2Invalid, "", {}, ""},
        {"line 2 one character, no line end",
         "morvsnd.cfg",
         "in/\r\nx",
         CfgRead::Line2Invalid,
         "",
         {},
         ""},
        {"line 2 one character", "morvsnd.cfg", "in/\r\nx\r\n", CfgRead::Read, "x" + S, {}, ""},
        {"line 2 two characters, no line end",
         "morvsnd.cfg",
         "in/\r\nsp",
         CfgRead::Read,
         "sp" + S,
         {},
         ""},
        {"found whatever the case",
         "MorvSnd.CFG",
         "in/\r\nspool/\r\n",
         CfgRead::Read,
         "spool/",
         {},
         ""},
        {"empty line 1", "morvsnd.cfg", "\r\nspool/\r\n", CfgRead::Read, "spool/", {}, "", "", ""},
        {"DOS separators",
         "morvsnd.cfg",
         "IN\\\r\nSPOOL\\\r\nNET1\\",
         CfgRead::Read,
         "SPOOL\\",
         {"NET1\\"},
         "",
         "",
         "IN\\"},
        {"empty network line",
         "morvsnd.cfg",
         "in/\r\nspool\r\nn1\r\n\r\nn3/",
         CfgRead::Read,
         "spool" + S,
         {"n1" + S, "", "n3/"},
         ""},
        {"LF line ends and stray CRs",
         "morvsnd.cfg",
         "in/\ns\rp/\nn1/\n",
         CfgRead::Read,
         "sp/",
         {"n1/"},
         ""},
        {"Ctrl-Z ends the file",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\x1An2/\r\n",
         CfgRead::Read,
         "sp/",
         {"n1/"},
         ""},
        {"ten networks", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten, CfgRead::Read, "sp/", ten_dirs, ""},
        {"twelve networks", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + "eleven\r\ntwelve\r\n",
         CfgRead::Read, "sp/", ten_dirs, "Network number exceeded - eleven ignored.\r\n"},
        {"empty line after the tenth", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + "\r\ntwelve\r\n",
         CfgRead::Read, "sp/", ten_dirs, "Network number exceeded -  ignored.\r\n"},
        // Beyond the tenth network nothing is read as a directory.
        {"long eleventh line", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + l70 + "\r\n", CfgRead::Read,
         "sp/", ten_dirs, "Network number exceeded - " + l70.substr(0, 59) + " ignored.\r\n"},
        {"network line of 58 characters",
         "morvsnd.cfg",
         "in/\r\nsp/\r\n" + a58 + "\r\nn2/\r\n",
         CfgRead::Read,
         "sp/",
         {a58 + S, "n2/"},
         ""},
        {"last line of 59 characters, no line end",
         "morvsnd.cfg",
         "in/\r\nsp/\r\n" + b59,
         CfgRead::Read,
         "sp/",
         {b59 + S},
         ""},
        // Read in pieces, these would move every later line into another role.
        {"line 1 of 59 characters",
         "morvsnd.cfg",
         x59 + "\r\nsp/\r\nn1/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 1 holds 59 characters; a line holds at most 58"},
        {"line 1 longer than 59",
         "morvsnd.cfg",
         x59 + "rest/\r\nsp/\r\nn1/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 1 holds 64 characters; a line holds at most 58"},
        {"line 2 of 60 characters",
         "morvsnd.cfg",
         "in/\r\n" + x59 + "/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 2 holds 60 characters; a line holds at most 58"},
        // As text a NUL ends the line, but its length is what the file holds.
        {"line 2 too long, a NUL first",
         "morvsnd.cfg",
         "in/\r\n" + std::string(1, '\0') + l70 + "\r\nn1/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 2 holds 71 characters; a line holds at most 58"},
        {"network line of 59 characters",
         "morvsnd.cfg",
         "in/\r\nsp/\r\n" + a58 + "/\r\nn3/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 3 holds 59 characters; a line holds at most 58"},
        {"last network line of 130 characters",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\r\n" + std::string(130, 'c'),
         CfgRead::Refused,
         "",
         {},
         "",
         "line 4 holds 130 characters; a line holds at most 58"},
        {"comment on top",
         "morvsnd.cfg",
         "# MORV\r\nin/\r\nsp/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"comment among the networks",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\r\n;n2/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 4 begins with ';'; morvsnd.cfg holds no comments"},
        {"comment of one character as line 2",
         "morvsnd.cfg",
         "in/\r\n#",
         CfgRead::Line2Invalid,
         "",
         {},
         ""},
        // A directory no system of the league can hold, as Windows reads names.
        {"device as the spool line",
         "morvsnd.cfg",
         "in/\r\nCON\r\nn1/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 2 holds CON, which names no directory"},
        {"device with an extension among the directories",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\r\nbbs\\Com1.dat\\net\\\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 4 holds Com1.dat, which names no directory"},
        {"pipe on line 1",
         "morvsnd.cfg",
         "in|box/\r\nsp/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 1 holds in|box, which names no directory"},
        {"colon not after a drive letter",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nnet:1/\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 3 holds net:1, which names no directory"},
        {"control character, written escaped",
         "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\x1b[2J\r\n",
         CfgRead::Refused,
         "",
         {},
         "",
         "line 3 holds \\x1B[2J, which names no directory"},
        {"dot components and names near a device's",
         "morvsnd.cfg",
         "./in/..\r\n../sp/\r\nCONX/\r\nCOM10\\x.con\\\r\n",
         CfgRead::Read,
         "../sp/",
         {"CONX/", "COM10\\x.con\\"},
         "",
         "",
         "./in/.." + S},
    };
#ifndef _WIN32
    // A drive where the host has none: on Windows these name real drives.
    cases.push_back({"drive on the spool line",
                     "morvsnd.cfg",
                     "in/\r\nC:\\BBS\\SPOOL\\\r\n",
                     CfgRead::Refused,
                     "",
                     {},
                     "",
                     "line 2 names the drive C:, which this host does not have"});
    cases.push_back({"drive on line 1",
                     "morvsnd.cfg",
                     "d:in\r\nsp/\r\n",
                     CfgRead::Refused,
                     "",
                     {},
                     "",
                     "line 1 names the drive d:, which this host does not have"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // All names go, not just morvsnd.cfg: one case writes MorvSnd.CFG, and on a host that
        // keeps case it would otherwise stay beside the file of the next case.
        for (const std::string &name : th::list_dir(dir.path()))
            std::remove((dir / name).c_str());
        if (c.cfg_file)
            th::write_file(dir / c.cfg_file, c.cfg);
        // A new Fs for each case begins without the directory names an earlier one has scanned and
        // kept, so no case can depend on the one before it.
        dos::Fs fs(host::system_host());
        SenderConfig cfg;
        std::string why;
        host::Status error;
        EXPECT_EQ(read_sender_config(fs, &cfg, &why, &error), c.result);
        if (c.result != CfgRead::Refused) {
            EXPECT_EQ(cfg.spool, c.spool);
        }
        if (c.result == CfgRead::Read) {
            for (int n = 0; n < NET_COUNT; ++n) {
                // A case lists networks only as far as they are filled; from there to the tenth
                // each entry must be empty. With {"n1/"}, entry 0 must be "n1/" and entries 1 to 9
                // must be "".
                std::string want =
                    static_cast<size_t>(n) < c.nets.size() ? c.nets[static_cast<size_t>(n)] : "";
                EXPECT_EQ(cfg.nets[n], want) << "network " << n + 1;
            }
            EXPECT_EQ(cfg.inbound, c.inbound);
        }
        if (c.result == CfgRead::Refused) {
            EXPECT_EQ(why, c.why);
        }
        // Compared after every result, so a file without an eleventh network must leave extra
        // unset. The flag is needed beside the text because the surplus line may itself be empty,
        // which gives two blanks in a row in the expected warning. Only the first surplus line is
        // kept ("eleven", not "twelve"), and 70 characters are cut to 59.
        EXPECT_EQ(cfg.extra ? "Network number exceeded - " + cfg.extra_text + " ignored.\r\n" : "",
                  c.log);
    }
}

TEST_F(Config, ReceiverReadTakesLine1)
{
    const std::string y70(70, 'y'), y58(58, 'y');
    const std::string S(1, th::separator()); // what a value without one gets
    struct Case {
        const char *what;
        bool present;
        std::string cfg;
        CfgRead result;
        std::string inbound;
        std::string why; // for CfgRead::Refused
    };
    // Carriage returns are dropped wherever they stand, so "in\rbound" reads as "inbound". The
    // limit counts the characters of the line and not the separator added afterwards: 58 are
    // accepted and come back as 59, while 58 followed by "/more" count as 63.
    std::vector<Case> cases = {
        {"no file", false, "", CfgRead::NotOpened, "", ""},
        {"empty file", true, "", CfgRead::Read, "", ""},
        {"empty line 1", true, "\r\ninbound/\r\n", CfgRead::Read, "", ""},
        {"Ctrl-Z first", true, "\x1Ainbound/\r\n", CfgRead::Read, "", ""},
        {"with separator", true, "inbound/\r\nspool/\r\n", CfgRead::Read, "inbound/", ""},
        {"without separator", true, "inbound\r\n", CfgRead::Read, "inbound" + S, ""},
        {"no line end", true, "in\rbound", CfgRead::Read, "inbound" + S, ""},
        {"58 characters", true, y58 + "\r\nspool/\r\n", CfgRead::Read, y58 + S, ""},
        // The inbound directory would be a cut-off path: refused.
        {"longer than 58", true, y70 + "\r\n", CfgRead::Refused, "",
         "line 1 holds 70 characters; a line holds at most 58"},
        {"58 and more after the separator", true, y58 + "/more\r\n", CfgRead::Refused, "",
         "line 1 holds 63 characters; a line holds at most 58"},
        {"a comment", true, "# inbound directory\r\ninbound/\r\n", CfgRead::Refused, "",
         "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"a device", true, "bbs/nul/\r\n", CfgRead::Refused, "",
         "line 1 holds nul, which names no directory"},
        {"a quote", true, "\"inbound\"\r\n", CfgRead::Refused, "",
         "line 1 holds \"inbound\", which names no directory"},
    };
#ifndef _WIN32
    // A drive where the host has none: on Windows it names a real drive.
    cases.push_back({"a drive", true, "C:\\BBS\\INBOUND\\\r\n", CfgRead::Refused, "",
                     "line 1 names the drive C:, which this host does not have"});
#endif
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Removing this one name is enough here, as no case writes the file in another case of
        // letters.
        std::remove((dir / "morvsnd.cfg").c_str());
        if (c.present)
            th::write_file(dir / "morvsnd.cfg", c.cfg);
        dos::Fs fs(host::system_host());
        std::string inbound, why;
        host::Status error;
        EXPECT_EQ(read_receiver_config(fs, &inbound, &why, &error), c.result);
        // Unlike the sender's spool directory, inbound is compared after each result: a refused
        // line must leave it empty, so that no cut-off or unusable path reaches the caller.
        EXPECT_EQ(inbound, c.inbound);
        if (c.result == CfgRead::Refused) {
            EXPECT_EQ(why, c.why);
        }
    }
}

// ---- Banner clock ------------------------------------------------------------------------

class Clock : public ::testing::Test {
  protected:
    std::string old_tz;
    // Kept apart from old_tz because a TZ that is set but empty is not the same as one that is not
    // set; TearDown has to restore whichever it was.
    bool had_tz = false;

    void SetUp() override
    {
        const char *tz = std::getenv("TZ");
        had_tz = tz != nullptr;
        if (tz)
            old_tz = tz;
    }
    void TearDown() override
    {
        if (had_tz)
            th::set_env("TZ", old_tz);
        else
            th::unset_env("TZ");
        // The C library goes on using the zone it has read until it is made to read TZ again, so
        // changing the variable alone would leave the last case's zone in force for later tests.
        th::reset_time_zone();
    }
};

// Each case passes its own time, so the output does not depend on the clock. Expected values
// follow from the zone: 951782400 is midnight UTC on Feb 29, 2000, and five hours earlier in
// EST5EDT it is still 19:00 on Feb 28. In July the same zone is four hours behind, which turns
// 09:46:40 into 05:46:40.
TEST_F(Clock, BannerShowsLocalTimeAndDateInTheirFixedForm)
{
    struct Case {
        const char *tz;
        int64_t t;
        std::string format, out;
    };
    // In a POSIX zone string the sign counts westward, so XYZ-3 lies three hours ahead of UTC.
    // Only %X and %x are replaced; "%d", "%s" and a lone "%" stay as they are. The result is cut
    // to 79 characters wherever that falls: after 75 letters only "Thu " is left of the date.
    const Case cases[] = {
        {"UTC", 0, "** Incomming morv packet at %X on %x **\n",
         "** Incomming morv packet at 00:00:00 on Thu Jan 1, 1970 **\n"},
        {"UTC", 1700000000, "%X on %x", "22:13:20 on Tue Nov 14, 2023"},
        {"UTC", 951782400, "%X on %x", "00:00:00 on Tue Feb 29, 2000"},
        {"UTC", 4102444799, "%X on %x", "23:59:59 on Thu Dec 31, 2099"},
        {"EST5EDT", 0, "%X on %x", "19:00:00 on Wed Dec 31, 1969"},
        {"EST5EDT", 951782400, "%X on %x", "19:00:00 on Mon Feb 28, 2000"},
        {"EST5EDT", 1720000000, "%X on %x", "05:46:40 on Wed Jul 3, 2024"},
        {"XYZ-3", 0, "%X on %x", "03:00:00 on Thu Jan 1, 1970"},
        {"UTC", 0, "100% %d %s %", "100% %d %s %"},
        {"UTC", 0, std::string(100, 'a'), std::string(79, 'a')},
        {"UTC", 0, std::string(75, 'a') + "%x", std::string(75, 'a') + "Thu "},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.tz) + " " + std::to_string(c.t) + " " + c.format);
#ifdef _WIN32
        // Windows programs take the zone from the system's settings, not
        // from TZ: only the cases of the system's own zone can be shown.
        if (std::string(c.tz) != "UTC" || !th::runs_in_utc()) {
            // The case is passed over with a printed note and continue. GTEST_SKIP would return
            // from the test function and drop the cases after it.
            std::printf("[  SKIP    ] %s: not the system's time zone\n", c.tz);
            continue;
        }
#endif
        // The order matters: first the variable, then the reset that makes it count, and only then
        // the formatting.
        th::set_env("TZ", c.tz);
        th::reset_time_zone();
        EXPECT_EQ(format_banner(host::system_host(), c.format.c_str(), c.t), c.out);
    }
}

// ---- DOS names -----------------------------------------------------------------------------

TEST(DosName, ValidNamesAreEightDotThree)
{
    struct Case {
        const char *name;
        bool valid;
    };
    // Lengths are judged for each part. "$!#%&'()-.@^_" fails because nine characters stand before
    // the dot, not because of what they are; with seven before it, "$!#%&'(.)-@" passes. Bytes
    // above 0x7F are allowed, while blanks, wildcards, separators and a second dot are not.
    const Case cases[] = {
        {"A.TXT", 1},   {"ABCDEFGH.TXT", 1},  {"README", 1},      {"x", 1},
        {"a~1.t_t", 1}, {"$!#%&'()-.@^_", 0}, {"$!#%&'(.)-@", 1}, {"\xE9T\xE9.DAT", 1},
        {"", 0},        {"ABCDEFGHI.TXT", 0}, {"ABCDEFGHI", 0},   {"ABCDEFGHIJKL", 0},
        {"A.TEXT", 0},  {".TXT", 0},          {".", 0},           {"..", 0},
        {"A.B.C", 0},   {"A B.TXT", 0},       {"A+B.TXT", 0},     {"A*.TXT", 0},
        {"A?.TXT", 0},  {"DIR/A.TXT", 0},     {"A\\B", 0},        {"A:B", 0},
        {"A,B", 0},     {"A;B", 0},           {"A=B", 0},         {"A[B]", 0},
        {"A|B", 0},     {"A<B>", 0},          {"A\"B", 0},        {"A\tB", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos::valid_name(c.name), c.valid) << "\"" << c.name << "\"";
}

TEST(DosName, WildcardsMatchAsDosDoesWithoutRegardToCase)
{
    struct Case {
        const char *pattern, *name;
        bool match;
    };
    const Case cases[] = {
        {"*.*", "A.TXT", 1},
        {"*.*", "README", 1},
        {"*.*", "x", 1},
        {"*.msg", "0001.MSG", 1},
        {"*.MSG", "a.msg", 1},
        {"*.msg", "A.MsG", 1},
        {"*.msg", "msg", 0},
        {"*.msg", "a.ms", 0},
        {"*.msg", "MSG.TXT", 0},
        {"*", "README", 1},
        {"*", "A.TXT", 0},
        {"*.", "README", 1},
        {"*.", "A.TXT", 0},
        {"a?c.txt", "ABC.TXT", 1},
        {"a?c.txt", "AC.TXT", 0},
        {"a?c.txt", "ABBC.TXT", 0},
        {"a??.txt", "A.TXT", 1},
        {"?.txt", "AB.TXT", 0},
        {"a*.txt", "ABCDEFGH.TXT", 1},
        {"a*.txt", "B.TXT", 0},
        {"*.m*", "A.MSG", 1},
        {"*.m*", "A.TXT", 0},
        {"foo.txt", "FOO.TXT", 1},
        {"foo.txt", "foo.tx", 0},
        {"foo.txt", "fo.txt", 0},
        {"callout.net", "CALLOUT.NET", 1},
        {"*.net", "p59.net", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos::match(c.pattern, c.name), c.match) << c.pattern << " against " << c.name;
}

TEST(DosName, SameNameAndHiddenName)
{
    EXPECT_TRUE(dos::same_name("Foo.Txt", "FOO.TXT"));
    EXPECT_TRUE(dos::same_name("", ""));
    // The shorter name stands second here and first on the next line, so a comparison that stopped
    // at the end of either name would fail one of the two.
    EXPECT_FALSE(dos::same_name("FOO.TXT", "FOO.TX"));
    EXPECT_FALSE(dos::same_name("FOO", "FOO.TXT"));
    EXPECT_FALSE(dos::same_name("\xE9", "\xC9")) << "only ASCII letters fold";
    // A leading dot is what hides a name. The temporary files that Fs makes begin with one, which
    // keeps them out of its listings.
    EXPECT_TRUE(dos::hidden_name(".morvrcv-1-0"));
    EXPECT_FALSE(dos::hidden_name("A.TXT"));
}

// A league file travels between systems: a name one of them cannot hold
// (a device, a character Windows refuses, an end Windows drops) names no
// file on any.
TEST(DosName, NamesThatNameNoFileOnAnySystem)
{
    struct Case {
        const char *name;
        bool none;
    };
    // This question differs from valid_name's: "A B.TXT" and "A.B.C" are no 8.3 names, yet a file
    // can bear them. For devices only the part before the first dot counts, without its trailing
    // blanks and in any case, so "NUL.TAR.GZ" and "CON .txt" name none, but "x.con" does. COM and
    // LPT take one digit from 1 to 9, which leaves COM0 and COM10 as ordinary names.
    const Case cases[] = {
        {"SCORES.DAT", 0},
        {"a", 0},
        {"CONX.DAT", 0},
        {"COM0", 0},
        {"COM10", 0},
        {"LPT", 0},
        {"CONSOLE", 0},
        {"NUL1", 0},
        {"x.con", 0},
        {"CONIN", 0},
        {"AUX_.TXT", 0},
        {"A B.TXT", 0},
        {"A.B.C", 0},
        {"$!#%&'()", 0},
        {"\xE9T\xE9.DAT", 0},
        {"LPT1X.DAT", 0},
        {"", 1},
        {".", 1},
        {"..", 1},
        {".PROFILE", 1},
        {".morvrcv-1-1", 1},
        {"A\nB.TXT", 1},
        {"\x01", 1},
        {"DEL\x7f", 1},
        {"A\tB", 1},
        {"a<b", 1},
        {"a>b", 1},
        {"a:b", 1},
        {"a\"b", 1},
        {"a|b", 1},
        {"a?b", 1},
        {"a*.*", 1},
        {"a/b", 1},
        {"a\\b", 1},
        {"A.", 1},
        {"A ", 1},
        {"A. ", 1},
        {"SCORES.DAT.", 1},
        {"CON", 1},
        {"con", 1},
        {"Prn", 1},
        {"aUx", 1},
        {"NUL", 1},
        {"nul.", 1},
        {"COM1", 1},
        {"com9", 1},
        {"Lpt1", 1},
        {"LPT9", 1},
        {"CONIN$", 1},
        {"conout$", 1},
        {"con.txt", 1},
        {"Com1.DAT", 1},
        {"NUL.TAR.GZ", 1},
        {"CON .txt", 1},
        {"lpt3  .dat", 1},
        {"AUX..X", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos::names_no_file(c.name), c.none) << "\"" << c.name << "\"";
}

// Directories of a path: a device or a character Windows refuses names no
// directory; ".", "..", runs of separators and a drive in front are kept.
TEST(DosName, DirectoriesThatNameNoDirectoryAndPathsThatNameNoFile)
{
    struct DirCase {
        const char *dirs;
        const char *none; // the first component naming no directory, or ""
    };
    // The answer is the first bad component just as written, so "a|b/c|d/" gives "a|b" and the
    // blank in "lpt1 " is kept. A colon passes only after a single letter at the very front:
    // "c:net1" is fine, whereas "net:1" and the "C:" in "spool/C:/" are reported. A trailing dot,
    // which a file name may not have, is let through in "spool./".
    const DirCase dir_cases[] = {
        {"", ""},
        {"spool/", ""},
        {"./SPOOL\\..\\net1/", ""},
        {"/bbs//net1", ""},
        {"C:\\BBS\\SPOOL\\", ""},
        {"c:net1", ""},
        {"CONX/COM10/x.con/LPT/", ""},
        {"spool./", ""},
        {"con/", "con"},
        {"bbs\\Com1.dat\\net\\", "Com1.dat"},
        {"C:\\BBS\\aux\\", "aux"},
        {"lpt1 /", "lpt1 "},
        {"nets/NUL", "NUL"},
        {"a|b/c|d/", "a|b"},
        {"net:1/", "net:1"},
        {"spool/C:/", "C:"},
        {"in<box", "in<box"},
        {"x/\"y\"/", "\"y\""},
        {"dir?/", "dir?"},
        {"dir*", "dir*"},
        {"n\x01/", "n\x01"},
    };
    for (const DirCase &c : dir_cases)
        EXPECT_EQ(dos::directory_naming_none(c.dirs), c.none) << "\"" << c.dirs << "\"";

    struct PathCase {
        const char *path;
        bool none;
    };
    // A path fails through any of its parts: a device as a directory (CON/F.DAT), a device as the
    // file (spool/con.txt), or nothing after the last separator (spool/), since an empty name
    // names no file. A one-letter drive in front is passed over; the two letters of "ab:" are not
    // a drive.
    const PathCase path_cases[] = {
        {"spool/F.DAT", 0},    {"SPOOL\\f.dat", 0},   {".\\spool/../spool/F.DAT", 0},
        {"C:F.DAT", 0},        {"C:\\BBS\\F.DAT", 0}, {"/bbs/spool/CONX.DAT", 0},
        {"spool/CON", 1},      {"spool/con.txt", 1},  {"CON/F.DAT", 1},
        {"AUX.DAT\\F.DAT", 1}, {"sp|ool/F.DAT", 1},   {"ab:F.DAT", 1},
        {"spool/F.DAT.", 1},   {"spool/", 1},         {"spool/.hidden", 1},
        {"spool\\a|b.dat", 1},
    };
    for (const PathCase &c : path_cases)
        EXPECT_EQ(dos::path_names_no_file(c.path), c.none) << "\"" << c.path << "\"";
}

// ---- The DOS file system over the host -------------------------------------------------

// Sets a file's permissions as chmod() does; on Windows, a file its owner
// may not write is a read-only one.
void set_mode(const std::string &path, std::filesystem::perms mode)
{
    // This overload of permissions() throws when it fails, so a mode that could not be set ends
    // the test instead of letting it go on with the wrong rights.
    std::filesystem::permissions(path, mode);
}

const std::filesystem::perms READ_ONLY = std::filesystem::perms::owner_read |
                                         std::filesystem::perms::group_read |
                                         std::filesystem::perms::others_read; // 0444

// The file `path` names when it is what `accept` takes (by default a DOS
// file: visible, ordinary, with an 8.3 name), as the directory holds it.
host::Status entry_of(dos::Fs &fs, const std::string &path, dos::Entry *e,
                      dos::Accept accept = dos::Accept::DosFile)
{
    // Links are followed, so the entry is that of the file a link leads to, and a link that leads
    // nowhere comes back as not found. On failure *e keeps its earlier contents; callers must look
    // at the status first.
    dos::Found found;
    host::Status s = fs.stat(path, accept, dos::Links::Follow, &found);
    if (s.ok())
        *e = found.entry;
    return s;
}

// The identity of whatever `path` names.
host::Status identity_of(dos::Fs &fs, const std::string &path, host::Identity *id)
{
    // Accept::Anything takes directories and hidden names as well, so that two spellings of a path
    // can be compared by what they name and not by their text.
    dos::Found found;
    host::Status s = fs.stat(path, dos::Accept::Anything, dos::Links::Follow, &found);
    if (s.ok())
        *id = found.info.id;
    return s;
}

// Two ways of touching files are kept apart in these tests. What goes through fs is this process's
// own doing, which fs notes in the directory names it keeps; what is done with th:: or std::remove
// happens behind its back, as if by another program. Swapping one for the other in a test can
// change what that test shows.
class Dos : public ::testing::Test {
  protected:
    th::TempDir dir;
    dos::Fs fs{host::system_host()};
    std::string p(const std::string &relative) { return dir / relative; }
    std::unique_ptr<dos::File> open(const std::string &path, dos::Mode mode)
    {
        std::unique_ptr<dos::File> f;
        host::Status s = fs.open(path, mode, &f);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function that returns void.
        // After a failed open the pointer may be null, so callers check it before they use it.
        EXPECT_TRUE(s.ok()) << path << ": " << fs.describe(s);
        return f;
    }
    void put(const std::string &path, dos::Mode mode, const std::string &bytes)
    {
        std::unique_ptr<dos::File> f = open(path, mode);
        ASSERT_NE(f, nullptr);
        EXPECT_TRUE(f->write(bytes.data(), bytes.size()).ok());
        // Writes are buffered, so an error may not show before the file is closed; the status of
        // close() has to be checked along with that of write().
        EXPECT_TRUE(f->close().ok());
    }
};

// The steps build on one another: the content written by one is what the next reads, and the list
// of names after each shows that no second spelling was created. Their order cannot be changed
// without changing the expected values.
TEST_F(Dos, NamesAreMatchedWithoutRegardToCaseInEveryComponent)
{
    th::write_file(p("Game/Inbound/Data.Txt"), "data");

    EXPECT_EQ(slurp(fs, p("GAME/INBOUND/DATA.TXT"), dos::Mode::ReadBin), "data");
    EXPECT_EQ(slurp(fs, p("GAME\\inbound\\DATA.TXT"), dos::Mode::ReadBin), "data")
        << "a backslash separates as DOS writes it";
    put(p("game/inbound/data.txt"), dos::Mode::WriteBin, "new");
    put(p("gAmE/InBoUnD/dAtA.tXt"), dos::Mode::AppendText, "!\n");
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), std::vector<std::string>{"Data.Txt"});
    EXPECT_EQ(th::read_file(p("Game/Inbound/Data.Txt")), "new!\r\n");

    dos::Entry e;
    ASSERT_TRUE(entry_of(fs, p("GAME/inbound/DATA.txt"), &e).ok());
    EXPECT_EQ(e.name, "Data.Txt") << "the name as the directory holds it";
    // Appended in text mode, the "!\n" became three bytes, so the size is that of "new" plus "!",
    // CR and LF: 3 + 3 = 6.
    EXPECT_EQ(e.size, 6);

    // A new file goes into the existing directories, not into new ones.
    put(p("GAME/INBOUND/NEW.TXT"), dos::Mode::WriteBin, "fresh");
    // Game as the only name shows that writing below GAME/INBOUND did not create a second
    // directory tree on a host that tells the two apart.
    EXPECT_EQ(th::list_dir(dir.path()), std::vector<std::string>{"Game"});
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), (std::vector<std::string>{"Data.Txt", "NEW.TXT"}));

    host::Identity a, b;
    ASSERT_TRUE(identity_of(fs, p("game/INBOUND/new.txt"), &a).ok());
    ASSERT_TRUE(identity_of(fs, p("Game/Inbound/NEW.TXT"), &b).ok());
    EXPECT_TRUE(a == b);
    ASSERT_TRUE(identity_of(fs, p("Game/Inbound/Data.Txt"), &b).ok());
    EXPECT_FALSE(a == b);

    // Renaming onto a name that differs only in case replaces that file.
    EXPECT_TRUE(fs.rename(p("game/inbound/new.txt"), p("GAME/INBOUND/DATA.TXT")).ok());
    // The file renamed was NEW.TXT and the target was given as DATA.TXT, but the name left is
    // Data.Txt: the existing file's spelling stays, and only its content is replaced.
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), std::vector<std::string>{"Data.Txt"});
    EXPECT_EQ(th::read_file(p("Game/Inbound/Data.Txt")), "fresh");

    EXPECT_TRUE(fs.remove(p("GAME/INBOUND/data.TXT")).ok());
    EXPECT_TRUE(th::list_dir(p("Game/Inbound")).empty());
    // The name has to vanish from the names kept for the directory too, or this second removal
    // would still take it for a file that is there.
    EXPECT_EQ(err(fs.remove(p("GAME/INBOUND/data.TXT"))), Error::NotFound);
}

// The scans of directories kept to match names: another program's changes
// are seen (its directory's change times move), this process's own are
// noted as it makes them.
TEST_F(Dos, ExactNameWinsAndChangesByOthersAreSeen)
{
#ifndef _WIN32
    // Two names that differ only in case, in one directory: not on Windows,
    // whose file system takes them for one name.
    th::write_file(p("a.txt"), "lower");
    th::write_file(p("A.TXT"), "upper");
    EXPECT_EQ(slurp(fs, p("a.txt"), dos::Mode::ReadBin), "lower");
    EXPECT_EQ(slurp(fs, p("A.TXT"), dos::Mode::ReadBin), "upper");
#endif

    // A lookup that had to scan the directory, then another program's changes.
    dos::Entry e;
    // This failed lookup has a purpose beyond its result: it makes fs scan the directory and keep
    // the names, so that the file written next is one the kept scan does not know.
    EXPECT_EQ(err(entry_of(fs, p("LATE.TXT"), &e)), Error::NotFound);
    th::write_file(p("Late.Txt"), "late");
    ASSERT_TRUE(entry_of(fs, p("LATE.TXT"), &e).ok());
    EXPECT_EQ(e.name, "Late.Txt");
    std::remove(p("Late.Txt").c_str());
    EXPECT_EQ(err(entry_of(fs, p("LATE.TXT"), &e)), Error::NotFound);
    // With Late.Txt gone, the new file takes the spelling asked for. Had the removal by the other
    // program gone unseen, the old spelling could have come back.
    put(p("LATE.TXT"), dos::Mode::WriteBin, "");
#ifndef _WIN32
    // The names are in byte order, with capitals before small letters. The extra parentheses keep
    // the preprocessor from splitting the macro's arguments at the commas inside the braces.
    EXPECT_EQ(th::list_dir(dir.path()), (std::vector<std::string>{"A.TXT", "LATE.TXT", "a.txt"}));
#else
    EXPECT_EQ(th::list_dir(dir.path()), std::vector<std::string>{"LATE.TXT"});
#endif
    // This process's own new name, found again without another scan.
    ASSERT_TRUE(entry_of(fs, p("late.txt"), &e).ok());
    EXPECT_EQ(e.name, "LATE.TXT");
}

long count_of(const std::vector<fh::Record> &trace, fh::OpKind kind)
{
    return static_cast<long>(std::count_if(trace.begin(), trace.end(),
                                           [kind](const fh::Record &r) { return r.kind == kind; }));
}

// A new name is looked up without regard to case, which takes the names of
// its directory: they are scanned once and kept while the directory is
// unchanged but for this process's own names, and scanned again when
// another program changed it.
TEST_F(Dos, DirectoryNamesAreScannedOnceWhileOnlyThisProcessChangesThem)
{
    fh::FaultHost h(host::system_host(), fh::Plan{});
    dos::Fs counted(h);
    for (int i = 0; i < 50; ++i) {
        std::unique_ptr<dos::File> f;
        ASSERT_TRUE(
            counted.open(p("F" + std::to_string(i) + ".DAT"), dos::Mode::WriteBin, &f).ok());
        ASSERT_TRUE(f->close().ok());
    }
    // The first of the fifty creations scans the directory; the other 49 use the kept names, to
    // which each new file is added. If this process's own changes were taken for another
    // program's, the count would be near 50.
    EXPECT_EQ(count_of(h.trace(), fh::OpKind::OpenDir), 1);
    th::write_file(p("Other.Txt"), "theirs");
    dos::Entry e;
    ASSERT_TRUE(entry_of(counted, p("OTHER.TXT"), &e).ok());
    EXPECT_EQ(e.name, "Other.Txt");
    EXPECT_EQ(count_of(h.trace(), fh::OpKind::OpenDir), 2);

    fh::FaultHost fresh_host(host::system_host(), fh::Plan{});
    dos::Fs fresh(fresh_host, dos::Scans::Fresh);
    // With Scans::Fresh nothing is kept between lookups, so five failed ones cost five scans even
    // though the directory stays the same.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(err(entry_of(fresh, p("NONE.TXT"), &e)), Error::NotFound);
    EXPECT_EQ(count_of(fresh_host.trace(), fh::OpKind::OpenDir), 5);
}

// A path whose directory is held in another case: the directory, once
// found missing as given, is not asked for again in that lookup. Missing
// means that nothing has the name: a dangling link of the very name
// given is what the path names, not the directory of another case.
TEST_F(Dos, DirectoryInAnotherCaseIsAskedForOnceAndALinkOfItsNameWins)
{
    th::write_file(p("Inbound/Data.Txt"), "data");
    fh::FaultHost h(host::system_host(), fh::Plan{});
    dos::Fs counted(h);
    dos::Entry e;
    ASSERT_TRUE(entry_of(counted, p("INBOUND/DATA.TXT"), &e).ok());
    EXPECT_EQ(e.name, "Data.Txt");
    long asked = 0;
    // The path is compared as a whole, so lookups of the file below the directory are not counted.
    // Each match adds 1, as the condition is a bool.
    for (const fh::Record &r : h.trace())
        asked +=
            (r.kind == fh::OpKind::Lookup || r.kind == fh::OpKind::Info) && r.path == p("INBOUND");
    // Once where the host keeps case; a host that ignores case finds it as
    // given, without asking for the directory alone.
    EXPECT_LE(asked, 1) << "the missing directory asked for again";
#ifndef _WIN32
    ASSERT_EQ(symlink("nowhere", p("INBOUND").c_str()), 0);
    EXPECT_EQ(err(entry_of(fs, p("INBOUND/DATA.TXT"), &e)), Error::NotFound)
        << "a dangling link of the name given is not passed over for another case";
    dos::Entry other;
    // No name is exact for this spelling: the dangling link INBOUND and the directory Inbound both
    // match it but for case. The lookup has to end at the one that leads to the file.
    ASSERT_TRUE(entry_of(fs, p("inbound/DATA.TXT"), &other).ok());
    EXPECT_EQ(other.name, "Data.Txt");
#endif
}

// A directory's scan does not keep the names without small letters; they
// are found in any case all the same, as are the others, whether they were
// there at the scan or this process made them since.
TEST_F(Dos, NamesAreFoundInAnyCaseWhetherTheScanKeepsThemOrNot)
{
    // Each file holds its own name as its content, so reading one shows which file was opened,
    // whatever spelling was asked for.
    for (const char *name : {"UPPER.TXT", "lower.txt", "Mixed.Txt", "12345.678"})
        th::write_file(p(name), name);
    dos::Entry e;
    EXPECT_EQ(err(entry_of(fs, p("NONE.TXT"), &e)), Error::NotFound); // the scan
    // These two are made after the scan above and through fs, which makes them names this process
    // has added to the kept ones, one in capitals and one in small letters.
    put(p("MADE.TXT"), dos::Mode::WriteBin, "MADE.TXT");
    put(p("made2.txt"), dos::Mode::WriteBin, "made2.txt");
    const struct {
        const char *asked, *held;
    } cases[] = {
        {"upper.txt", "UPPER.TXT"}, {"Upper.Txt", "UPPER.TXT"}, {"LOWER.TXT", "lower.txt"},
        {"lOWER.txt", "lower.txt"}, {"MIXED.TXT", "Mixed.Txt"}, {"mixed.txt", "Mixed.Txt"},
        {"12345.678", "12345.678"}, {"made.txt", "MADE.TXT"},   {"MADE2.TXT", "made2.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.asked);
        ASSERT_TRUE(entry_of(fs, p(c.asked), &e).ok());
        EXPECT_EQ(e.name, c.held);
        EXPECT_EQ(slurp(fs, p(c.asked), dos::Mode::ReadBin), c.held);
    }
    put(p("upper.TXT"), dos::Mode::AppendBin, "+");
    EXPECT_EQ(th::read_file(p("UPPER.TXT")), "UPPER.TXT+");
    // Four files from the start and two made through fs: the append by a third spelling must not
    // have added a seventh.
    EXPECT_EQ(th::list_dir(dir.path()).size(), 6u) << "no second file in another case";
}

// Resolving a name the host cannot list the directory for is the host's
// failure: not a missing name, and no second file made beside one of
// another case.
TEST_F(Dos, DirectoryTheHostCannotListIsAnErrorNotAMissingName)
{
    th::write_file(p("Data.Txt"), "data");
    struct Case {
        const char *what;
        std::function<host::Status(dos::Fs &)> op;
    };
    // Each operation takes the Fs it runs on, so the same code can be run twice: on a host that
    // only records, then on one that fails a single step.
    const Case cases[] = {
        {"open to append",
         [&](dos::Fs &on) {
             std::unique_ptr<dos::File> f;
             return on.open(p("DATA.TXT"), dos::Mode::AppendText, &f);
         }},
        {"open to read",
         [&](dos::Fs &on) {
             std::unique_ptr<dos::File> f;
             return on.open(p("DATA.TXT"), dos::Mode::ReadBin, &f);
         }},
        {"find",
         [&](dos::Fs &on) {
             dos::Entry e;
             return entry_of(on, p("DATA.TXT"), &e);
         }},
        {"remove", [&](dos::Fs &on) { return on.remove(p("DATA.TXT")); }},
        {"rename", [&](dos::Fs &on) { return on.rename(p("DATA.TXT"), p("moved.txt")); }},
    };
    // Two passes for each operation. The first runs it on a host that fails nothing and takes from
    // the trace the number of the step that lists the directory; the second fails the step of that
    // number. This works only if both passes start from the same directory contents, which is why
    // the directory is rebuilt in between.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        long at = 0;
        {
            fh::FaultHost probe(host::system_host(), fh::Plan{});
            dos::Fs pfs(probe);
            // Only the listing is wanted here: the operation itself is undone.
            std::string before = th::read_file(p("Data.Txt"));
            (void)c.op(pfs); // only its trace is wanted: where it lists the directory
            // Only the first listing counts: once at is set, later ones are passed over. It stays
            // 0 when the directory was never listed.
            for (const fh::Record &r : probe.trace())
                if (r.kind == fh::OpKind::OpenDir && at == 0)
                    at = r.n;
            // The recording pass really did remove or rename the file. Everything is cleared, as a
            // rename leaves moved.txt behind, and Data.Txt is written anew with the content read
            // before.
            for (const std::string &name : th::list_dir(dir.path()))
                std::remove(p(name).c_str());
            th::write_file(p("Data.Txt"), before);
        }
#ifdef _WIN32
        // A host that matches names without regard to case itself opens the
        // name as given: there is no listing to fail.
        if (at == 0) {
            std::printf("[  SKIP    ] %s: resolved without listing the directory\n", c.what);
            continue;
        }
#endif
        ASSERT_GT(at, 0);
        fh::FaultHost h(host::system_host(), fh::Plan::fail(at, host::Error::Io));
        dos::Fs failing(h);
        // The listing's own error has to come through. NotFound here would let a caller that
        // appends go on to create DATA.TXT beside Data.Txt.
        EXPECT_EQ(err(c.op(failing)), Error::Io);
        EXPECT_EQ(th::list_dir(dir.path()), std::vector<std::string>{"Data.Txt"});
        EXPECT_EQ(th::read_file(p("Data.Txt")), "data");
    }
}

TEST_F(Dos, OpenModes)
{
    th::make_dir(p("sub"));
    std::unique_ptr<dos::File> f;
    EXPECT_EQ(err(fs.open(p("missing.txt"), dos::Mode::ReadBin, &f)), Error::NotFound);
    EXPECT_EQ(err(fs.open(p("missing.txt"), dos::Mode::ReadText, &f)), Error::NotFound);
    EXPECT_EQ(err(fs.open(p("nodir/x.txt"), dos::Mode::WriteBin, &f)), Error::NotFound);
    EXPECT_EQ(err(fs.open(p("sub"), dos::Mode::ReadBin, &f)), Error::NotFile);
    EXPECT_EQ(err(fs.open(p("sub"), dos::Mode::AppendText, &f)), Error::NotFile);
    // Neither failed read may have created the file it was asked for.
    EXPECT_FALSE(th::exists(p("missing.txt")));
#ifndef _WIN32
    // Named pipes in the file system: POSIX only (Windows keeps its pipes
    // apart, under \\.\pipe\).
    ASSERT_EQ(mkfifo(p("pipe").c_str(), 0644), 0);
    EXPECT_EQ(err(fs.open(p("pipe"), dos::Mode::AppendText, &f)), Error::NotFile)
        << "a pipe without a reader is refused, not waited on";
    EXPECT_EQ(err(fs.open(p("pipe"), dos::Mode::ReadBin, &f)), Error::NotFile);
#endif

    // The content holds what text mode would alter: a CR LF, a lone LF, and a Ctrl-Z with more
    // after it. Raw modes must carry all of it through.
    const std::string raw("a\r\nb\n\x1A z");
    // Raw modes pass bytes unchanged; "wb" empties, "ab" keeps and appends.
    th::write_file(p("raw.bin"), "an older, longer content");
    put(p("raw.bin"), dos::Mode::WriteBin, raw);
    put(p("raw.bin"), dos::Mode::AppendBin, "\n");
    EXPECT_EQ(th::read_file(p("raw.bin")), raw + "\n");
    EXPECT_EQ(slurp(fs, p("raw.bin"), dos::Mode::ReadBin), raw + "\n");
    // "r+b" rewrites bytes where they stand, the rest kept.
    f = open(p("raw.bin"), dos::Mode::UpdateBin);
    ASSERT_NE(f, nullptr);
    // Offset 1 is the CR after "a", so the two bytes written replace the CR LF and nothing moves:
    // "a\r\nb" becomes "aXYb", and the rest of the file stands as it was.
    EXPECT_TRUE(f->seek(1).ok());
    EXPECT_TRUE(f->write("XY", 2).ok());
    EXPECT_TRUE(f->close().ok());
    EXPECT_EQ(th::read_file(p("raw.bin")), "aXYb\n\x1A z\n");

    // Appending creates a missing file; a new file never goes over one.
    put(p("new.bin"), dos::Mode::AppendBin, "");
    EXPECT_TRUE(th::exists(p("new.bin")));
    // The name differs from new.bin only in case, and that is enough to count as an existing file.
    EXPECT_EQ(err(fs.create_new(p("NEW.BIN"), &f)), Error::Exists);
}

TEST_F(Dos, TextModeReadingDropsCarriageReturnsAndEndsAtCtrlZ)
{
    // The read buffer grows from 4 KiB as reads fill it: a CR LF can stand
    // across its first fill, a later one, or the end of its full size.
    const std::string big(65535, 'a'), first(4095, 'f'), grown(12287, 'g');
    struct Case {
        const char *what;
        std::string file, text;
    };
    // All CRs are dropped, not only those before an LF. With 4095 letters in front, the CR is byte
    // 4096 and its LF the first one after; 12287 is 4096 + 8192 - 1, which puts the CR at byte
    // 12288. The Ctrl-Z string is written in two parts because "def" are hex digits, which the
    // escape would otherwise take in.
    const Case cases[] = {
        {"CR LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CRs", "a\rb\r\r\nc\r", "ab\nc"},
        {"Ctrl-Z",
         std::string("abc\x1A"
                     "def\r\n",
                     9),
         "abc"},
        {"Ctrl-Z first", "\x1A\r\n", ""},
        {"CR LF across the read buffer", big + "\r\nb", big + "\nb"},
        {"CR LF across its first fill", first + "\r\nb", first + "\nb"},
        {"CR LF across a grown fill", grown + "\r\nb", grown + "\nb"},
        {"nothing to drop", "plain", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(p("t.txt"), c.file);
        std::string got = slurp(fs, p("t.txt"), dos::Mode::ReadText);
        // Compared inside EXPECT_TRUE so that a mismatch prints a length and not two strings of up
        // to 64 KiB.
        EXPECT_TRUE(got == c.text) << "got " << got.size() << " bytes";
        EXPECT_TRUE(slurp(fs, p("t.txt"), dos::Mode::ReadBin) == c.file)
            << "raw reading changes nothing";
    }
}

TEST_F(Dos, LineReadsGiveAtMost59CharactersIncludingTheLineEnd)
{
    const std::string a58(58, 'a'), a59(59, 'a');
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> pieces;
    };
    // A line of 58 and its line end make 59 and come as one piece; with 59 characters the line end
    // no longer fits and arrives as a piece of its own, "\n". The CR is dropped before the
    // counting. Nothing after Ctrl-Z is given, not even as a further piece.
    const Case cases[] = {
        {"short lines", "ab\r\ncd", {"ab\n", "cd"}},
        {"58 and its line end", a58 + "\r\n", {a58 + "\n"}},
        {"59 then its line end alone", a59 + "\r\nz", {a59, "\n", "z"}},
        {"long line in pieces", a59 + a59 + "bc\r\n", {a59, a59, "bc\n"}},
        {"Ctrl-Z inside a line",
         std::string("ab\x1A"
                     "cd\r\n",
                     7),
         {"ab"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(p("t.txt"), c.file);
        std::unique_ptr<dos::File> f = open(p("t.txt"), dos::Mode::ReadText);
        ASSERT_NE(f, nullptr);
        std::string line;
        for (const std::string &piece : c.pieces) {
            ASSERT_TRUE(f->read_line(&line, 59));
            EXPECT_EQ(line, piece);
        }
        EXPECT_FALSE(f->read_line(&line, 59));
    }
}

TEST_F(Dos, TextModeWritingEndsEveryLineWithCrLf)
{
    th::write_file(p("run.log"), "earlier\r\n");
    std::unique_ptr<dos::File> f = open(p("RUN.LOG"), dos::Mode::AppendText);
    ASSERT_NE(f, nullptr);
    // A thousand characters go through printf here to show that formatted output is not cut at
    // some small fixed size.
    const std::string long_line(1000, 'L');
    EXPECT_TRUE(f->write("a\nb\n\n", 5).ok());
    EXPECT_TRUE(f->printf("%s-%d\n", "x", 5).ok());
    EXPECT_TRUE(f->printf("%s\n", long_line.c_str()).ok());
    // The last write has no line end, and none may be added for it, neither by the write nor by
    // the close.
    EXPECT_TRUE(f->write("no end", 6).ok());
    EXPECT_TRUE(f->close().ok());
    EXPECT_EQ(th::read_file(p("run.log")),
              "earlier\r\na\r\nb\r\n\r\nx-5\r\n" + long_line + "\r\nno end");
}

// Small writes gather in a buffer that grows as they come; what reaches the
// file is every byte in order, whatever the pieces' sizes.
TEST_F(Dos, WritesInPiecesOfAnySizeReachTheFileInOrder)
{
    std::unique_ptr<dos::File> f = open(p("out.bin"), dos::Mode::WriteBin);
    ASSERT_NE(f, nullptr);
    std::string expected;
    // The sizes go around the likely edges: 1 + 4095 fill exactly 4096 bytes, empty writes come
    // first and again right after that point, and 70000 is more than 64 KiB in one piece.
    for (size_t n : {0u, 1u, 4095u, 0u, 2u, 8191u, 30000u, 40000u, 70000u, 5u}) {
        // The letter depends on how much has been written so far, so neighbouring pieces differ
        // and one that was lost, doubled or put in the wrong order would show.
        std::string piece(n, static_cast<char>('a' + expected.size() % 26));
        EXPECT_TRUE(f->write(piece.data(), piece.size()).ok());
        expected += piece;
    }
    EXPECT_TRUE(f->close().ok());
    EXPECT_TRUE(th::read_file(p("out.bin")) == expected);
}

TEST_F(Dos, ListingGivesVisibleOrdinaryEightDotThreeFilesOnly)
{
    th::write_file(p("Spool/A.TXT"), "12345");
    th::write_file(p("Spool/b.msg"), "");
    th::write_file(p("Spool/NOEXT"), "x");
    th::write_file(p("Spool/RO.MSG"), "ro");
    set_mode(p("Spool/RO.MSG"), READ_ONLY);
    th::write_file(p("Spool/LongFileName.msg"), "");
    th::write_file(p("Spool/.hidden.msg"), "");
    th::write_file(p("Spool/.morvrcv-1-0"), "");
    th::make_dir(p("Spool/SUBDIR"));
    th::make_dir(p("Spool/DIR.MSG"));
#ifndef _WIN32
    ASSERT_EQ(mkfifo(p("Spool/FIFO.MSG").c_str(), 0644), 0); // POSIX only
#endif

    struct Case {
        const char *dir_prefix, *pattern;
        std::vector<std::string> names;
    };
    // DIR.MSG and, on POSIX, FIFO.MSG match "*.msg" by name and are still left out, because they
    // are not ordinary files. "spool" is given without a separator, so list() must cope with both
    // forms of a directory.
    const Case cases[] = {
        {"Spool/", "*.*", {"A.TXT", "NOEXT", "RO.MSG", "b.msg"}},
        {"SPOOL/", "*.msg", {"RO.MSG", "b.msg"}},
        {"spool", "a.txt", {"A.TXT"}},
        {"Spool/", "*.dat", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir_prefix) + c.pattern);
        std::vector<dos::Entry> list;
        ASSERT_TRUE(fs.list(p(c.dir_prefix), c.pattern, &list).ok());
        std::vector<std::string> names;
        for (const dos::Entry &e : list) {
            names.push_back(e.name);
            const int64_t size = e.name == "A.TXT"    ? 5
                                 : e.name == "RO.MSG" ? 2
                                 : e.name == "NOEXT"  ? 1
                                                      : 0;
            EXPECT_EQ(e.size, size) << e.name;
            EXPECT_EQ(e.read_only, e.name == "RO.MSG") << e.name;
        }
        // The order in which a host lists a directory is not fixed, so the names are sorted before
        // comparing.
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    std::vector<dos::Entry> list;
    // A missing directory is an error, unlike "*.dat" above, where the directory is there and the
    // answer is a good status with an empty list.
    EXPECT_EQ(err(fs.list(p("nowhere/"), "*.*", &list)), Error::NotFound);
}

// A lookup answers found, not found, or the host's error: never an error
// taken for "not found".
TEST_F(Dos, FindSeesOnlyVisibleOrdinaryFiles)
{
    th::write_file(p("A.TXT"), "abc");
    th::write_file(p("RO.TXT"), "r");
    set_mode(p("RO.TXT"), READ_ONLY);
    th::write_file(p("LongFileName.txt"), "long");
    th::write_file(p(".HIDDEN"), "h");
    th::make_dir(p("CALLOUT.NET"));
#ifndef _WIN32
    ASSERT_EQ(mkfifo(p("FIFO").c_str(), 0644), 0); // POSIX only
#endif
    th::write_file(p("dir/IN.TXT"), "in");

    dos::Entry e;
    ASSERT_TRUE(entry_of(fs, p("a.txt"), &e).ok());
    EXPECT_EQ(e.name, "A.TXT");
    EXPECT_EQ(e.size, 3);
    EXPECT_FALSE(e.read_only);
    ASSERT_TRUE(entry_of(fs, p("ro.txt"), &e).ok());
    EXPECT_TRUE(e.read_only);
    // A directory, a hidden file, a pipe and a long name all exist but are no DOS files, so a
    // lookup answers as it does for none.txt. Opening a directory is different: that gives
    // NotFile.
    for (const char *absent : {"callout.net", ".HIDDEN", "FIFO", "LongFileName.txt", "none.txt"})
        EXPECT_EQ(err(entry_of(fs, p(absent), &e)), Error::NotFound) << absent;
        // A device is no file: POSIX's by its path, Windows's by its name in
        // any directory.
#ifndef _WIN32
    EXPECT_EQ(err(entry_of(fs, "/dev/null", &e)), Error::NotFound);
#else
    EXPECT_EQ(err(entry_of(fs, p("NUL"), &e)), Error::NotFound);
    EXPECT_EQ(err(entry_of(fs, "NUL", &e)), Error::NotFound);
#endif

    // VisibleFile drops the demand for an 8.3 name but not the one for visibility. As the file has
    // no 8.3 name, e.name is empty and the real one stands in host_name; callers that accept such
    // files must read that member.
    ASSERT_TRUE(entry_of(fs, p("LONGFILENAME.TXT"), &e, dos::Accept::VisibleFile).ok());
    EXPECT_EQ(e.name, "");
    EXPECT_EQ(e.host_name, "LongFileName.txt");
    EXPECT_EQ(e.size, 4);
    EXPECT_EQ(err(entry_of(fs, p(".HIDDEN"), &e, dos::Accept::VisibleFile)), Error::NotFound);

#ifndef _WIN32
    // A directory that may not be searched hides nothing: it is an error.
    // (By its mode bits: POSIX only; Windows keeps such rights in ACLs.)
    if (geteuid() != 0) {
        ASSERT_EQ(chmod(p("dir").c_str(), 0), 0);
        host::Status s = entry_of(fs, p("dir/IN.TXT"), &e);
        // The rights are given back before the result is checked, so the directory can be cleaned
        // up even when the check fails. Root is left out above because mode bits do not hold it
        // back.
        chmod(p("dir").c_str(), 0755);
        EXPECT_EQ(err(s), Error::Access);
    }
#endif
}

TEST_F(Dos, ReadOnlyFileIsNotRemovedByModeBitsAlone)
{
    th::write_file(p("RO.TXT"), "keep");
    set_mode(p("RO.TXT"), READ_ONLY);
    // POSIX lets a file be unlinked by whoever may write its directory, whatever the file's own
    // mode is. The refusal therefore has to come from Fs, which looks at the mode first.
    EXPECT_EQ(err(fs.remove(p("ro.txt"))), Error::Access);
    EXPECT_EQ(th::read_file(p("RO.TXT")), "keep");
#ifndef _WIN32
    // Mode bits of the group and others: POSIX only.
    th::write_file(p("OWNER.TXT"), "group may write, owner may not");
    // Mode 0464 gives the owner read only and the group read and write: the owner's bit alone
    // decides whether a file counts as read-only.
    ASSERT_EQ(chmod(p("OWNER.TXT").c_str(), 0464), 0);
    EXPECT_EQ(err(fs.remove(p("OWNER.TXT"))), Error::Access);
#endif
    set_mode(p("RO.TXT"), READ_ONLY | std::filesystem::perms::owner_write); // 0644
    EXPECT_TRUE(fs.remove(p("RO.TXT")).ok());
    EXPECT_FALSE(th::exists(p("RO.TXT")));

    th::make_dir(p("SUB"));
    EXPECT_EQ(err(fs.remove(p("sub"))), Error::NotFile);
    EXPECT_TRUE(th::exists(p("SUB")));
}

TEST_F(Dos, CopyTakesBufferedBytesFirstAndStopsAtTheSourceEnd)
{
    struct Case {
        size_t have, want;
        dos::Mode to;
    };
    // The sizes run from nothing over amounts near 64 KiB (65636 is 65536 + 100) to 3 MiB, in both
    // write modes. In the last two the source holds less than is asked for, so the copy must stop
    // early and say that the source ended.
    const Case cases[] = {{0, 0, dos::Mode::AppendBin},
                          {1, 1, dos::Mode::AppendBin},
                          {1000, 1000, dos::Mode::WriteBin},
                          {65000, 65000, dos::Mode::AppendBin},
                          {65636, 65636, dos::Mode::WriteBin},
                          {3 << 20, 3 << 20, dos::Mode::WriteBin},
                          {3 << 20, 3 << 20, dos::Mode::AppendBin},
                          {100, 150, dos::Mode::AppendBin},
                          {200000, 300000, dos::Mode::WriteBin}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.have) + " bytes there, " + std::to_string(c.want) + " asked");
        const std::string payload = th::pattern_bytes(c.have, 7);
        const bool whole = c.have >= c.want;
        // The tail is there only when the source holds all that is asked for. Behind a short
        // payload it would be copied as part of it, and the source would no longer end early.
        const std::string tail = whole ? "TAIL" : "";
        th::write_file(p("from.bin"), std::string(24, 'H') + payload + tail);
        th::write_file(p("to.bin"), "OLD");

        std::unique_ptr<dos::File> from = open(p("from.bin"), dos::Mode::ReadBin);
        std::unique_ptr<dos::File> to = open(p("to.bin"), c.to);
        ASSERT_TRUE(from && to);
        char head[24];
        size_t got = 0;
        // Reading the 24-byte head first may leave more of the source in the reader's buffer. The
        // copy has to hand on those bytes before it reads further, just as the nine bytes written
        // to the target below must reach the file ahead of the payload.
        ASSERT_TRUE(from->read(head, sizeof head, &got).ok());
        ASSERT_EQ(got, 24u);
        ASSERT_TRUE(to->write("+buffered", 9).ok());
        dos::File::Copy r = from->copy_to(to.get(), static_cast<int64_t>(c.want));
        EXPECT_EQ(r.copied, static_cast<int64_t>(c.have));
        EXPECT_TRUE(r.read_error.ok());
        EXPECT_TRUE(r.write_error.ok());
        EXPECT_EQ(r.ended, !whole);
        char next[8];
        // The source must stand right behind the copied bytes: the next read gives "TAIL", or
        // nothing when the source ended.
        EXPECT_TRUE(from->read(next, sizeof next, &got).ok());
        EXPECT_EQ(std::string(next, got), tail);
        EXPECT_TRUE(from->close().ok());
        ASSERT_TRUE(to->close().ok());
        std::string before = c.to == dos::Mode::AppendBin ? "OLD" : "";
        EXPECT_TRUE(th::read_file(p("to.bin")) == before + "+buffered" + payload);
    }
}

TEST_F(Dos, TruncateCutsBackAndLaterWritesGoToTheNewEnd)
{
    th::write_file(p("f.bin"), "0123456789");
    std::unique_ptr<dos::File> f = open(p("f.bin"), dos::Mode::AppendBin);
    ASSERT_NE(f, nullptr);
    int64_t size = 0;
    ASSERT_TRUE(f->truncate(4).ok());
    EXPECT_TRUE(f->size(&size).ok());
    EXPECT_EQ(size, 4);
    ASSERT_TRUE(f->write("XY", 2).ok());
    // size() counts bytes that may still be in the buffer: 4 left after the cut plus the 2 just
    // written.
    EXPECT_TRUE(f->size(&size).ok());
    EXPECT_EQ(size, 6);
    // What is still buffered is written before the cut.
    ASSERT_TRUE(f->write("abc", 3).ok());
    // "0123XY" and the buffered "abc" make 9 bytes; cut to 8, they leave "0123XYab", and the "!"
    // then goes to the new end. Had the cut come before the buffer was written, the "c" would have
    // survived it.
    ASSERT_TRUE(f->truncate(8).ok());
    ASSERT_TRUE(f->write("!", 1).ok());
    ASSERT_TRUE(f->close().ok());
    EXPECT_EQ(th::read_file(p("f.bin")), "0123XYab!");
}

// A write past the file-size limit fails with a status (the process is not
// killed), a copy reports it on the writing side, and cutting the file back
// clears the error so the file can be used again.
TEST_F(Dos, FileSizeLimitFailsWritesWithAStatus)
{
#ifdef _WIN32
    GTEST_SKIP() << "Windows has no file-size limit of a process (RLIMIT_FSIZE) to write against";
#else
    // Crossing RLIMIT_FSIZE raises SIGXFSZ, whose default action ends the process; the writes
    // below can return a status only where that is not in force, so this call comes before the
    // limit is set.
    host::prepare_process();
    th::write_file(p("src.bin"), th::pattern_bytes(300000));
    th::write_file(p("f.bin"), "0123456789");
    std::unique_ptr<dos::File> f = open(p("f.bin"), dos::Mode::AppendBin);
    std::unique_ptr<dos::File> src = open(p("src.bin"), dos::Mode::ReadBin);
    std::unique_ptr<dos::File> to = open(p("to.bin"), dos::Mode::WriteBin);
    ASSERT_TRUE(f && src && to);

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    // Only the soft limit is lowered. The hard one stays, so the old value can be restored without
    // special rights.
    limit.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string block(200000, 'z');
    // Results are only stored until the old limit is back. It applies to every file the process
    // writes, the test's own output included when that goes to a file, and an ASSERT that returned
    // early would leave it set for later tests.
    host::Status wrote = f->write(block.data(), block.size());
    host::Status flushed = f->flush();
    host::Status error = f->error();
    dos::File::Copy c = src->copy_to(to.get(), 300000);
    host::Status cut = f->truncate(10);
    host::Status error_after_cut = f->error();
    setrlimit(RLIMIT_FSIZE, &old_limit);

    // Whether write() or flush() meets the limit depends on how much the file buffers, so either
    // may report it; afterwards error() must hold it in both cases.
    EXPECT_TRUE(err(wrote) == Error::TooBig || err(flushed) == Error::TooBig);
    EXPECT_EQ(err(error), Error::TooBig);
    EXPECT_EQ(err(c.write_error), Error::TooBig);
    EXPECT_TRUE(c.read_error.ok());
    // to.bin began empty, so no more than the 100000 bytes allowed can have reached it, although
    // reading the source itself went well.
    EXPECT_LE(c.copied, 100000);
    EXPECT_TRUE(cut.ok());
    EXPECT_TRUE(error_after_cut.ok());
    ASSERT_TRUE(f->write("ok", 2).ok());
    EXPECT_TRUE(f->close().ok());
    EXPECT_EQ(th::read_file(p("f.bin")), "0123456789ok");
    EXPECT_TRUE(src->close().ok());
    EXPECT_EQ(err(to->close()), Error::TooBig) << "closing reports the error the file met";
    EXPECT_EQ(fs.describe(host::Status::of(Error::TooBig, 27)), "file too large");
#endif
}

TEST_F(Dos, TemporaryFilesAreHiddenAndNamedAfterTheirStem)
{
    th::make_dir(p("Inbound"));
    // Two decoys: one file is hidden but has another stem, the other has the stem's letters but is
    // visible. The listing may give only the second, and the search by prefix neither of them.
    th::write_file(p("Inbound/.other"), "");
    th::write_file(p("Inbound/STEM-X.TXT"), "");
    std::unique_ptr<dos::File> a, b;
    std::string name_a, name_b;
    ASSERT_TRUE(fs.create_temp(p("INBOUND/"), "stem-", &a, &name_a).ok());
    // The same stem is asked for while the first file still exists, so a second, different name
    // has to be found.
    ASSERT_TRUE(fs.create_temp(p("INBOUND/"), "stem-", &b, &name_b).ok());
    EXPECT_EQ(name_a.rfind(".stem-", 0), 0u) << name_a;
    EXPECT_NE(name_a, name_b);
    EXPECT_TRUE(a->write("partial", 7).ok());
    EXPECT_TRUE(a->close().ok());
    EXPECT_TRUE(b->close().ok());
    // create_temp gives back the name within the directory, not a path, so the directory must be
    // put in front of it.
    EXPECT_EQ(th::read_file(p("Inbound/" + name_a)), "partial");

    std::vector<dos::Entry> listed;
    ASSERT_TRUE(fs.list(p("Inbound/"), "*.*", &listed).ok());
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].name, "STEM-X.TXT");
    std::vector<std::string> names;
    ASSERT_TRUE(fs.names_with_prefix(p("inbound/"), ".stem-", &names).ok());
    std::sort(names.begin(), names.end());
    std::vector<std::string> made = {name_a, name_b};
    std::sort(made.begin(), made.end());
    EXPECT_EQ(names, made);
}

TEST_F(Dos, DirectoriesWithinOneAnotherByIdentity)
{
    th::make_dir(p("bbs/spool/deep"));
    th::make_dir(p("bbs/data"));
    struct Case {
        const char *inner, *outer;
        bool within;
    };
    // A directory counts as within itself, and the relation does not hold the other way round.
    // "deep/../.." is bbs itself, which a comparison of the texts would not show. A directory that
    // does not exist lies within none, and that is an answer, not an error.
    std::vector<Case> cases = {
        {"bbs/spool/deep/", "bbs/spool/", true},
        {"bbs/spool/", "bbs/spool/", true},
        {"BBS\\SPOOL\\", "bbs/spool", true},
        {"bbs/data/", "bbs/spool/", false},
        {"bbs/spool/", "bbs/spool/deep/", false},
        {"bbs/spool/deep/../..", "bbs/", true},
        {"nowhere/", "bbs/", false},
    };
#ifndef _WIN32
    // Through a symbolic link: POSIX only (Windows lets only the privileged
    // make them).
    ASSERT_EQ(symlink("bbs/spool", p("link").c_str()), 0);
    // The text of this path has nothing in common with bbs/spool/; only the identities of the
    // directories on the way up tell that it lies inside.
    cases.push_back({"link/deep/", "bbs/spool/", true});
#endif
    for (const Case &c : cases) {
        // Starting from the opposite of the expected answer, a call that returned a good status
        // without setting the value would fail the check.
        bool within = !c.within;
        EXPECT_TRUE(fs.dir_within(p(c.inner), p(c.outer), &within).ok()) << c.inner;
        EXPECT_EQ(within, c.within) << c.inner << " in " << c.outer;
    }
}

} // namespace

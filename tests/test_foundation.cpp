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
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "dosname.h"
#include "harness.h"
#include "morvnet.h"
#include "platform.h"

namespace {

std::string bytes(const unsigned char *p, size_t n)
{
    return std::string(reinterpret_cast<const char *>(p), n);
}

// Reads what is left of `f` in one go.
std::string read_rest(PlatFile *f)
{
    std::string out;
    char buf[4096];
    long n;
    while ((n = plat_read(f, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    return out;
}

// Opens `path` in `mode`, reads it whole and closes it; "<error N>" when it
// cannot be opened.
std::string plat_slurp(const std::string &path, PlatMode mode)
{
    PlatFile *f;
    int s = plat_open(path.c_str(), mode, &f);
    if (s != PLAT_OK)
        return "<error " + std::to_string(s) + ">";
    std::string out = read_rest(f);
    plat_close(f);
    return out;
}

// ---- Packet records -------------------------------------------------------------------

TEST(Records, PacketHeaderIsPackedLittleEndianIn24Bytes)
{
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
    std::memset(out, 0xEE, sizeof out);
    encode_net_header(h, out);
    const std::string expected("\x02\x01\x04\x03\xFE\xFF\x08\x07\x1B\x00\x3B\x00\x0E\x0D"
                               "\x14\x13\x12\x11\x18\x17\x16\xF5\x1A\x19",
                               24);
    EXPECT_EQ(bytes(out, 24), expected);
    EXPECT_EQ(bytes(out + 24, 6), std::string(6, '\xEE')) << "the header takes exactly 24 bytes";

    th::NetHeader b; // the test builder lays the same record out on its own
    b.tosys = 0x0102, b.touser = 0x0304, b.fromsys = 0xFFFE, b.fromuser = 0x0708;
    b.list_len = 0x0D0E, b.daten = 0x11121314, b.length = 0xF5161718, b.method = 0x191A;
    EXPECT_EQ(th::net_header_bytes(b), expected);

    net_header_rec back;
    std::memset(&back, 0, sizeof back);
    decode_net_header(out, back);
    // Fields of a packed record are copied out before comparing: a reference
    // to one may be misaligned.
    const uint32_t got[] = {back.tosys,      back.touser,   back.fromsys, back.fromuser,
                            back.main_type,  back.minor_type, back.list_len, back.daten,
                            back.length,     back.method};
    const uint32_t want[] = {0x0102, 0x0304, 0xFFFE, 0x0708, 27, 59, 0x0D0E, 0x11121314, 0xF5161718, 0x191A};
    for (size_t i = 0; i < 10; ++i)
        EXPECT_EQ(got[i], want[i]) << "field " << i;
}

TEST(Records, FileRecordIsPackedLittleEndianIn49Bytes)
{
    struct Case {
        int32_t size;
        const char *le;
    };
    const Case cases[] = {{0x12345678, "\x78\x56\x34\x12"}, {-2, "\xFE\xFF\xFF\xFF"},
                          {INT32_MIN, "\x00\x00\x00\x80"}, {0, "\x00\x00\x00\x00"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.size);
        morvpkt p;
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
        EXPECT_EQ(bytes(out + 49, 6), std::string(6, '\xEE')) << "the record takes exactly 49 bytes";

        morvpkt back;
        std::memset(&back, 0, sizeof back);
        decode_morvpkt(out, back);
        EXPECT_EQ(std::string(back.fn, 13), std::string(p.fn, 13));
        EXPECT_EQ(static_cast<int32_t>(back.size), c.size);
        EXPECT_EQ(std::memcmp(back.resbyte, p.resbyte, 32), 0);
    }
}

// ---- Configuration -------------------------------------------------------------------

// Runs each case in a fresh current directory, as the programs find
// morvsnd.cfg there.
class Config : public ::testing::Test {
  protected:
    th::TempDir dir;
    std::string old_cwd;

    void SetUp() override
    {
        char buf[4096];
        ASSERT_NE(getcwd(buf, sizeof buf), nullptr);
        old_cwd = buf;
        ASSERT_EQ(chdir(dir.path().c_str()), 0);
    }
    void TearDown() override { EXPECT_EQ(chdir(old_cwd.c_str()), 0); }
};

TEST_F(Config, ReadLineTakesAtMost59CharactersAPiece)
{
    const std::string a58(58, 'a'), a59(59, 'a'), long130(130, 'c');
    struct Piece {
        std::string value;
        int raw_len;
    };
    struct Case {
        const char *what;
        std::string file;
        std::vector<Piece> pieces;
    };
    const Case cases[] = {
        {"empty file", "", {}},
        {"one line", "abc\r\n", {{"abc", 4}}},
        {"last line without line end", "abc\r\nde", {{"abc", 4}, {"de", 2}}},
        {"empty lines", "a\r\n\r\nb", {{"a", 2}, {"", 1}, {"b", 1}}},
        {"58 characters", a58 + "\r\nz\r\n", {{a58, 59}, {"z", 2}}},
        {"59 characters", a59 + "\r\nz\r\n", {{a59, 59}, {"", 1}, {"z", 2}}},
        {"60 characters", a59 + "b\r\n", {{a59, 59}, {"b", 2}}},
        {"130 characters", long130, {{long130.substr(0, 59), 59}, {long130.substr(59, 59), 59},
                                     {long130.substr(118), 12}}},
        {"CRs dropped", "a\rb\r\r\nc\r", {{"ab", 3}, {"c", 1}}},
        {"Ctrl-Z ends the file", "ab\r\ncd\x1A\r\nef\r\n", {{"ab", 3}, {"cd", 2}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(dir / "lines.txt", c.file);
        PlatFile *f;
        ASSERT_EQ(plat_open("lines.txt", PM_READ_TEXT, &f), PLAT_OK);
        char store[DIR_FIELD];
        for (const Piece &p : c.pieces) {
            int raw_len = -1;
            ASSERT_EQ(cfg_read_line(f, store, &raw_len), 1);
            EXPECT_EQ(std::string(store), p.value);
            EXPECT_EQ(raw_len, p.raw_len);
        }
        std::strcpy(store, "kept");
        EXPECT_EQ(cfg_read_line(f, store, nullptr), 0) << "the file has ended";
        EXPECT_STREQ(store, "kept") << "a missing line leaves the store alone";
        plat_close(f);
    }
}

TEST(ConfigValue, DirectoryPrefixGetsTheSeparator)
{
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"", ""},
        {"a", "a/"},
        {"a/", "a/"},
        {"/", "/"},
        {"in\\", "in\\"}, // a DOS separator is one on every host
        {std::string(59, 'd'), std::string(59, 'd') + "/"},
        {std::string(78, 'd'), std::string(78, 'd') + "/"},
        {std::string(79, 'd'), std::string(79, 'd')}, // no room left in the field
    };
    for (const Case &c : cases) {
        char value[DIR_FIELD];
        std::snprintf(value, sizeof value, "%s", c.in.c_str());
        cfg_as_dir_prefix(value);
        EXPECT_EQ(std::string(value), c.out) << "for \"" << c.in << "\"";
    }
}

TEST_F(Config, SenderReadFillsSpoolAndNetworkDirectories)
{
    std::string ten;
    std::vector<std::string> ten_dirs;
    for (int n = 1; n <= 10; ++n) {
        ten += "net" + std::to_string(n) + "/\r\n";
        ten_dirs.push_back("net" + std::to_string(n) + "/");
    }
    const std::string x59(59, 'x'), a58(58, 'a'), b59(59, 'b'), l70(70, 'L');
    struct Case {
        const char *what;
        const char *cfg_file; // nullptr: no morvsnd.cfg
        std::string cfg;
        int result;
        std::string spool;
        std::vector<std::string> nets; // the rest are empty
        std::string log;
        std::string why = "";        // CFG_REFUSED: the reason
        std::string inbound = "in/"; // CFG_READ: line 1
    };
    const Case cases[] = {
        {"no file", nullptr, "", CFG_NOT_OPENED, "", {}, ""},
        {"empty file", "morvsnd.cfg", "", CFG_LINE2_INVALID, "", {}, ""},
        {"line 1 only", "morvsnd.cfg", "in/\r\n", CFG_LINE2_INVALID, "", {}, ""},
        {"line 2 empty", "morvsnd.cfg", "in/\r\n\r\nnet1/\r\n", CFG_LINE2_INVALID, "", {}, ""},
        {"line 2 one character, no line end", "morvsnd.cfg", "in/\r\nx", CFG_LINE2_INVALID, "", {}, ""},
        {"line 2 one character", "morvsnd.cfg", "in/\r\nx\r\n", CFG_READ, "x/", {}, ""},
        {"line 2 two characters, no line end", "morvsnd.cfg", "in/\r\nsp", CFG_READ, "sp/", {}, ""},
        {"found whatever the case", "MorvSnd.CFG", "in/\r\nspool/\r\n", CFG_READ, "spool/", {}, ""},
        {"empty line 1", "morvsnd.cfg", "\r\nspool/\r\n", CFG_READ, "spool/", {}, "", "", ""},
        {"DOS separators", "morvsnd.cfg", "IN\\\r\nSPOOL\\\r\nNET1\\", CFG_READ, "SPOOL\\",
         {"NET1\\"}, "", "", "IN\\"},
        {"empty network line", "morvsnd.cfg", "in/\r\nspool\r\nn1\r\n\r\nn3/", CFG_READ, "spool/",
         {"n1/", "", "n3/"}, ""},
        {"LF line ends and stray CRs", "morvsnd.cfg", "in/\ns\rp/\nn1/\n", CFG_READ, "sp/", {"n1/"}, ""},
        {"Ctrl-Z ends the file", "morvsnd.cfg", "in/\r\nsp/\r\nn1/\x1An2/\r\n", CFG_READ, "sp/", {"n1/"}, ""},
        {"ten networks", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten, CFG_READ, "sp/", ten_dirs, ""},
        {"twelve networks", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + "eleven\r\ntwelve\r\n", CFG_READ,
         "sp/", ten_dirs, "Network number exceeded - eleven ignored.\r\n"},
        {"empty line after the tenth", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + "\r\ntwelve\r\n", CFG_READ,
         "sp/", ten_dirs, "Network number exceeded -  ignored.\r\n"},
        // Beyond the tenth network nothing is read as a directory.
        {"long eleventh line", "morvsnd.cfg", "in/\r\nsp/\r\n" + ten + l70 + "\r\n", CFG_READ, "sp/",
         ten_dirs, "Network number exceeded - " + l70.substr(0, 59) + " ignored.\r\n"},
        {"network line of 58 characters", "morvsnd.cfg", "in/\r\nsp/\r\n" + a58 + "\r\nn2/\r\n",
         CFG_READ, "sp/", {a58 + "/", "n2/"}, ""},
        {"last line of 59 characters, no line end", "morvsnd.cfg", "in/\r\nsp/\r\n" + b59, CFG_READ,
         "sp/", {b59 + "/"}, ""},
        // Read in pieces, these would move every later line into another role.
        {"line 1 of 59 characters", "morvsnd.cfg", x59 + "\r\nsp/\r\nn1/\r\n", CFG_REFUSED, "", {}, "",
         "line 1 holds 59 characters; a line holds at most 58"},
        {"line 1 longer than 59", "morvsnd.cfg", x59 + "rest/\r\nsp/\r\nn1/\r\n", CFG_REFUSED, "", {},
         "", "line 1 holds 64 characters; a line holds at most 58"},
        {"line 2 of 60 characters", "morvsnd.cfg", "in/\r\n" + x59 + "/\r\n", CFG_REFUSED, "", {}, "",
         "line 2 holds 60 characters; a line holds at most 58"},
        {"network line of 59 characters", "morvsnd.cfg", "in/\r\nsp/\r\n" + a58 + "/\r\nn3/\r\n",
         CFG_REFUSED, "", {}, "", "line 3 holds 59 characters; a line holds at most 58"},
        {"last network line of 130 characters", "morvsnd.cfg",
         "in/\r\nsp/\r\nn1/\r\n" + std::string(130, 'c'), CFG_REFUSED, "", {}, "",
         "line 4 holds 130 characters; a line holds at most 58"},
        {"comment on top", "morvsnd.cfg", "# MORV\r\nin/\r\nsp/\r\n", CFG_REFUSED, "", {}, "",
         "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"comment among the networks", "morvsnd.cfg", "in/\r\nsp/\r\nn1/\r\n;n2/\r\n", CFG_REFUSED, "",
         {}, "", "line 4 begins with ';'; morvsnd.cfg holds no comments"},
        {"comment of one character as line 2", "morvsnd.cfg", "in/\r\n#", CFG_LINE2_INVALID, "", {}, ""},
        {"drive on the spool line", "morvsnd.cfg", "in/\r\nC:\\BBS\\SPOOL\\\r\n", CFG_REFUSED, "", {},
         "", "line 2 names the drive C:, which this host does not have"},
        {"drive on line 1", "morvsnd.cfg", "d:in\r\nsp/\r\n", CFG_REFUSED, "", {}, "",
         "line 1 names the drive d:, which this host does not have"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        for (const std::string &name : th::list_dir(dir.path()))
            std::remove((dir / name).c_str());
        if (c.cfg_file)
            th::write_file(dir / c.cfg_file, c.cfg);
        PlatFile *log;
        ASSERT_EQ(plat_open("test.log", PM_APPEND_TEXT, &log), PLAT_OK);
        char MORVPATH[DIR_FIELD] = {0};
        char NETPATH[NET_COUNT][DIR_FIELD] = {{0}};
        char inbound[DIR_FIELD], why[CFG_WHY];
        EXPECT_EQ(read_sender_config(MORVPATH, NETPATH, log, inbound, why), c.result);
        EXPECT_EQ(plat_close(log), PLAT_OK);
        EXPECT_EQ(std::string(MORVPATH), c.spool);
        if (c.result == CFG_READ) {
            for (int n = 0; n < NET_COUNT; ++n) {
                std::string want = static_cast<size_t>(n) < c.nets.size() ? c.nets[static_cast<size_t>(n)] : "";
                EXPECT_EQ(std::string(NETPATH[n]), want) << "network " << n + 1;
            }
            EXPECT_EQ(std::string(inbound), c.inbound);
        }
        if (c.result == CFG_REFUSED) {
            EXPECT_EQ(std::string(why), c.why);
        }
        EXPECT_EQ(th::read_file(dir / "test.log"), c.log);
    }
}

TEST_F(Config, ReceiverReadTakesLine1)
{
    const std::string y70(70, 'y'), y58(58, 'y');
    struct Case {
        const char *what;
        bool present;
        std::string cfg;
        int result;
        std::string inbound;
        std::string why; // for CFG_REFUSED
    };
    const Case cases[] = {
        {"no file", false, "", CFG_NOT_OPENED, "", ""},
        {"empty file", true, "", CFG_READ, "", ""},
        {"empty line 1", true, "\r\ninbound/\r\n", CFG_READ, "", ""},
        {"Ctrl-Z first", true, "\x1Ainbound/\r\n", CFG_READ, "", ""},
        {"with separator", true, "inbound/\r\nspool/\r\n", CFG_READ, "inbound/", ""},
        {"without separator", true, "inbound\r\n", CFG_READ, "inbound/", ""},
        {"no line end", true, "in\rbound", CFG_READ, "inbound/", ""},
        {"58 characters", true, y58 + "\r\nspool/\r\n", CFG_READ, y58 + "/", ""},
        // The inbound directory would be a cut-off path: refused.
        {"longer than 58", true, y70 + "\r\n", CFG_REFUSED, "",
         "line 1 holds 70 characters; a line holds at most 58"},
        {"58 and more after the separator", true, y58 + "/more\r\n", CFG_REFUSED, "",
         "line 1 holds 63 characters; a line holds at most 58"},
        {"a comment", true, "# inbound directory\r\ninbound/\r\n", CFG_REFUSED, "",
         "line 1 begins with '#'; morvsnd.cfg holds no comments"},
        {"a drive", true, "C:\\BBS\\INBOUND\\\r\n", CFG_REFUSED, "",
         "line 1 names the drive C:, which this host does not have"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::remove((dir / "morvsnd.cfg").c_str());
        if (c.present)
            th::write_file(dir / "morvsnd.cfg", c.cfg);
        char MORVPATH[DIR_FIELD] = {0}, why[CFG_WHY] = {0};
        EXPECT_EQ(read_receiver_config(MORVPATH, why), c.result);
        EXPECT_EQ(std::string(MORVPATH), c.inbound);
        if (c.result == CFG_REFUSED) {
            EXPECT_EQ(std::string(why), c.why);
        }
    }
}

// ---- Banner clock ------------------------------------------------------------------------

class Clock : public ::testing::Test {
  protected:
    std::string old_tz;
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
            setenv("TZ", old_tz.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }
};

TEST_F(Clock, BannerShowsLocalTimeAndDateInTheirFixedForm)
{
    struct Case {
        const char *tz;
        int64_t t;
        std::string format, out;
    };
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
        setenv("TZ", c.tz, 1);
        tzset();
        char out[BANNER_FIELD + 8];
        std::memset(out, '#', sizeof out);
        format_banner(out, c.format.c_str(), c.t);
        EXPECT_EQ(std::string(out), c.out);
    }
}

// ---- DOS names -----------------------------------------------------------------------------

TEST(DosName, ValidNamesAreEightDotThree)
{
    struct Case {
        const char *name;
        int valid;
    };
    const Case cases[] = {
        {"A.TXT", 1},        {"ABCDEFGH.TXT", 1}, {"README", 1},      {"x", 1},
        {"a~1.t_t", 1},      {"$!#%&'()-.@^_", 0}, {"$!#%&'(.)-@", 1}, {"\xE9T\xE9.DAT", 1},
        {"", 0},             {"ABCDEFGHI.TXT", 0}, {"ABCDEFGHI", 0},  {"ABCDEFGHIJKL", 0},
        {"A.TEXT", 0},       {".TXT", 0},         {".", 0},
        {"..", 0},           {"A.B.C", 0},        {"A B.TXT", 0},     {"A+B.TXT", 0},
        {"A*.TXT", 0},       {"A?.TXT", 0},       {"DIR/A.TXT", 0},   {"A\\B", 0},
        {"A:B", 0},          {"A,B", 0},          {"A;B", 0},         {"A=B", 0},
        {"A[B]", 0},         {"A|B", 0},          {"A<B>", 0},        {"A\"B", 0},
        {"A\tB", 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos_valid_name(c.name), c.valid) << "\"" << c.name << "\"";
}

TEST(DosName, WildcardsMatchAsDosDoesWithoutRegardToCase)
{
    struct Case {
        const char *pattern, *name;
        int match;
    };
    const Case cases[] = {
        {"*.*", "A.TXT", 1},      {"*.*", "README", 1},     {"*.*", "x", 1},
        {"*.msg", "0001.MSG", 1}, {"*.MSG", "a.msg", 1},    {"*.msg", "A.MsG", 1},
        {"*.msg", "msg", 0},      {"*.msg", "a.ms", 0},
        {"*.msg", "MSG.TXT", 0},  {"*", "README", 1},       {"*", "A.TXT", 0},
        {"*.", "README", 1},      {"*.", "A.TXT", 0},       {"a?c.txt", "ABC.TXT", 1},
        {"a?c.txt", "AC.TXT", 0}, {"a?c.txt", "ABBC.TXT", 0}, {"a??.txt", "A.TXT", 1},
        {"?.txt", "AB.TXT", 0},   {"a*.txt", "ABCDEFGH.TXT", 1}, {"a*.txt", "B.TXT", 0},
        {"*.m*", "A.MSG", 1},     {"*.m*", "A.TXT", 0},     {"foo.txt", "FOO.TXT", 1},
        {"foo.txt", "foo.tx", 0}, {"foo.txt", "fo.txt", 0}, {"callout.net", "CALLOUT.NET", 1},
        {"*.net", "p59.net", 1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dos_match(c.pattern, c.name), c.match) << c.pattern << " against " << c.name;
}

TEST(DosName, SameNameAndHiddenName)
{
    EXPECT_TRUE(dos_same_name("Foo.Txt", "FOO.TXT"));
    EXPECT_TRUE(dos_same_name("", ""));
    EXPECT_FALSE(dos_same_name("FOO.TXT", "FOO.TX"));
    EXPECT_FALSE(dos_same_name("FOO", "FOO.TXT"));
    EXPECT_FALSE(dos_same_name("\xE9", "\xC9")) << "only ASCII letters fold";
    EXPECT_TRUE(dos_hidden_name(".morvrcv-1-0"));
    EXPECT_FALSE(dos_hidden_name("A.TXT"));
}

// ---- Host layer -------------------------------------------------------------------------------

class Plat : public ::testing::Test {
  protected:
    th::TempDir dir;
    std::string p(const std::string &relative) { return dir / relative; }
};

TEST_F(Plat, NamesAreMatchedWithoutRegardToCaseInEveryComponent)
{
    th::write_file(p("Game/Inbound/Data.Txt"), "data");

    EXPECT_EQ(plat_slurp(p("GAME/INBOUND/DATA.TXT"), PM_READ_BIN), "data");

    PlatFile *f;
    ASSERT_EQ(plat_open(p("game/inbound/data.txt").c_str(), PM_WRITE_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_write(f, "new", 3), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    ASSERT_EQ(plat_open(p("gAmE/InBoUnD/dAtA.tXt").c_str(), PM_APPEND_TEXT, &f), PLAT_OK);
    ASSERT_EQ(plat_write(f, "!\n", 2), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), std::vector<std::string>{"Data.Txt"});
    EXPECT_EQ(th::read_file(p("Game/Inbound/Data.Txt")), "new!\r\n");

    PlatEntry e;
    ASSERT_EQ(plat_find(p("GAME/inbound/DATA.txt").c_str(), &e), 1);
    EXPECT_STREQ(e.name, "Data.Txt") << "the name as the directory holds it";
    EXPECT_EQ(e.size, 6);

    // A new file goes into the existing directories, not into new ones.
    ASSERT_EQ(plat_open(p("GAME/INBOUND/NEW.TXT").c_str(), PM_WRITE_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_write(f, "fresh", 5), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::list_dir(dir.path()), std::vector<std::string>{"Game"});
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), (std::vector<std::string>{"Data.Txt", "NEW.TXT"}));

    PlatIdentity a, b;
    ASSERT_EQ(plat_identity(p("game/INBOUND/new.txt").c_str(), &a), 1);
    ASSERT_EQ(plat_identity(p("Game/Inbound/NEW.TXT").c_str(), &b), 1);
    EXPECT_TRUE(plat_same_identity(a, b));
    ASSERT_EQ(plat_identity(p("Game/Inbound/Data.Txt").c_str(), &b), 1);
    EXPECT_FALSE(plat_same_identity(a, b));

    // Renaming onto a name that differs only in case replaces that file.
    EXPECT_EQ(plat_rename(p("game/inbound/new.txt").c_str(), p("GAME/INBOUND/DATA.TXT").c_str()), PLAT_OK);
    EXPECT_EQ(th::list_dir(p("Game/Inbound")), std::vector<std::string>{"Data.Txt"});
    EXPECT_EQ(th::read_file(p("Game/Inbound/Data.Txt")), "fresh");

    EXPECT_EQ(plat_remove(p("GAME/INBOUND/data.TXT").c_str()), PLAT_OK);
    EXPECT_TRUE(th::list_dir(p("Game/Inbound")).empty());
    EXPECT_EQ(plat_remove(p("GAME/INBOUND/data.TXT").c_str()), PLAT_ENOENT);
}

TEST_F(Plat, ExactNameWinsAndChangesByOthersAreSeen)
{
    th::write_file(p("a.txt"), "lower");
    th::write_file(p("A.TXT"), "upper");
    EXPECT_EQ(plat_slurp(p("a.txt"), PM_READ_BIN), "lower");
    EXPECT_EQ(plat_slurp(p("A.TXT"), PM_READ_BIN), "upper");

    // A lookup that had to scan the directory, then another program's changes.
    PlatEntry e;
    EXPECT_EQ(plat_find(p("LATE.TXT").c_str(), &e), 0);
    th::write_file(p("Late.Txt"), "late");
    ASSERT_EQ(plat_find(p("LATE.TXT").c_str(), &e), 1);
    EXPECT_STREQ(e.name, "Late.Txt");
    std::remove(p("Late.Txt").c_str());
    EXPECT_EQ(plat_find(p("LATE.TXT").c_str(), &e), 0);
    PlatFile *f;
    ASSERT_EQ(plat_open(p("LATE.TXT").c_str(), PM_WRITE_BIN, &f), PLAT_OK);
    plat_close(f);
    EXPECT_EQ(th::list_dir(dir.path()), (std::vector<std::string>{"A.TXT", "LATE.TXT", "a.txt"}));
}

TEST_F(Plat, OpenModes)
{
    th::make_dir(p("sub"));
    PlatFile *f = nullptr;
    EXPECT_EQ(plat_open(p("missing.txt").c_str(), PM_READ_BIN, &f), PLAT_ENOENT);
    EXPECT_EQ(plat_open(p("missing.txt").c_str(), PM_READ_TEXT, &f), PLAT_ENOENT);
    EXPECT_EQ(plat_open(p("nodir/x.txt").c_str(), PM_WRITE_BIN, &f), PLAT_ENOENT);
    EXPECT_EQ(plat_open(p("sub").c_str(), PM_READ_BIN, &f), PLAT_EISDIR);
    EXPECT_EQ(plat_open(p("sub").c_str(), PM_APPEND_TEXT, &f), PLAT_EISDIR);
    EXPECT_FALSE(th::exists(p("missing.txt")));

    const std::string raw("a\r\nb\n\x1A z", 9);
    // Raw modes pass bytes unchanged; "wb" empties, "ab" keeps and appends.
    th::write_file(p("raw.bin"), "an older, longer content");
    ASSERT_EQ(plat_open(p("raw.bin").c_str(), PM_WRITE_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_write(f, raw.data(), raw.size()), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    ASSERT_EQ(plat_open(p("raw.bin").c_str(), PM_APPEND_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_write(f, "\n", 1), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::read_file(p("raw.bin")), raw + "\n");
    EXPECT_EQ(plat_slurp(p("raw.bin"), PM_READ_BIN), raw + "\n");

    // Appending creates a missing file.
    ASSERT_EQ(plat_open(p("new.bin").c_str(), PM_APPEND_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    EXPECT_TRUE(th::exists(p("new.bin")));
}

TEST_F(Plat, TextModeReadingDropsCarriageReturnsAndEndsAtCtrlZ)
{
    const std::string big(65535, 'a');
    struct Case {
        const char *what;
        std::string file, text;
    };
    const Case cases[] = {
        {"CR LF", "a\r\nb\r\n", "a\nb\n"},
        {"lone CRs", "a\rb\r\r\nc\r", "ab\nc"},
        {"Ctrl-Z", std::string("abc\x1A" "def\r\n", 9), "abc"},
        {"Ctrl-Z first", "\x1A\r\n", ""},
        {"CR LF across the read buffer", big + "\r\nb", big + "\nb"},
        {"nothing to drop", "plain", "plain"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(p("t.txt"), c.file);
        std::string got = plat_slurp(p("t.txt"), PM_READ_TEXT);
        EXPECT_TRUE(got == c.text) << "got " << got.size() << " bytes";
        EXPECT_TRUE(plat_slurp(p("t.txt"), PM_READ_BIN) == c.file) << "raw reading changes nothing";
    }
}

TEST_F(Plat, LineReadsGiveAtMost59CharactersIncludingTheLineEnd)
{
    const std::string a58(58, 'a'), a59(59, 'a');
    struct Case {
        const char *what;
        std::string file;
        std::vector<std::string> pieces;
    };
    const Case cases[] = {
        {"short lines", "ab\r\ncd", {"ab\n", "cd"}},
        {"58 and its line end", a58 + "\r\n", {a58 + "\n"}},
        {"59 then its line end alone", a59 + "\r\nz", {a59, "\n", "z"}},
        {"long line in pieces", a59 + a59 + "bc\r\n", {a59, a59, "bc\n"}},
        {"Ctrl-Z inside a line", std::string("ab\x1A" "cd\r\n", 7), {"ab"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        th::write_file(p("t.txt"), c.file);
        PlatFile *f;
        ASSERT_EQ(plat_open(p("t.txt").c_str(), PM_READ_TEXT, &f), PLAT_OK);
        char buf[CFG_LINE];
        for (const std::string &piece : c.pieces) {
            ASSERT_EQ(plat_gets(f, buf, sizeof buf), 1);
            EXPECT_EQ(std::string(buf), piece);
        }
        EXPECT_EQ(plat_gets(f, buf, sizeof buf), 0);
        plat_close(f);
    }
}

TEST_F(Plat, TextModeWritingEndsEveryLineWithCrLf)
{
    th::write_file(p("run.log"), "earlier\r\n");
    PlatFile *f;
    ASSERT_EQ(plat_open(p("RUN.LOG").c_str(), PM_APPEND_TEXT, &f), PLAT_OK);
    const std::string long_line(1000, 'L');
    EXPECT_EQ(plat_write(f, "a\nb\n\n", 5), PLAT_OK);
    EXPECT_EQ(plat_printf(f, "%s-%d\n", "x", 5), PLAT_OK);
    EXPECT_EQ(plat_printf(f, "%s\n", long_line.c_str()), PLAT_OK);
    EXPECT_EQ(plat_write(f, "no end", 6), PLAT_OK);
    EXPECT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::read_file(p("run.log")),
              "earlier\r\na\r\nb\r\n\r\nx-5\r\n" + long_line + "\r\nno end");
}

TEST_F(Plat, ListingGivesVisibleOrdinaryEightDotThreeFilesOnly)
{
    th::write_file(p("Spool/A.TXT"), "12345");
    th::write_file(p("Spool/b.msg"), "");
    th::write_file(p("Spool/NOEXT"), "x");
    th::write_file(p("Spool/RO.MSG"), "ro");
    ASSERT_EQ(chmod(p("Spool/RO.MSG").c_str(), 0444), 0);
    th::write_file(p("Spool/LongFileName.msg"), "");
    th::write_file(p("Spool/.hidden.msg"), "");
    th::write_file(p("Spool/.morvrcv-1-0"), "");
    th::make_dir(p("Spool/SUBDIR"));
    th::make_dir(p("Spool/DIR.MSG"));
    ASSERT_EQ(mkfifo(p("Spool/FIFO.MSG").c_str(), 0644), 0);

    struct Case {
        const char *dir_prefix, *pattern;
        std::vector<std::string> names;
    };
    const Case cases[] = {
        {"Spool/", "*.*", {"A.TXT", "NOEXT", "RO.MSG", "b.msg"}},
        {"SPOOL/", "*.msg", {"RO.MSG", "b.msg"}},
        {"spool", "a.txt", {"A.TXT"}},
        {"Spool/", "*.dat", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.dir_prefix) + c.pattern);
        PlatList *list;
        ASSERT_EQ(plat_list_open(p(c.dir_prefix).c_str(), c.pattern, &list), PLAT_OK);
        th::write_file(p("Spool/LATER.MSG"), ""); // after the listing was taken
        std::vector<std::string> names;
        PlatEntry e;
        while (plat_list_next(list, &e)) {
            names.push_back(e.name);
            std::string n = e.name;
            const int64_t size = n == "A.TXT" ? 5 : n == "RO.MSG" ? 2 : n == "NOEXT" ? 1 : 0;
            EXPECT_EQ(e.size, size) << n;
            EXPECT_EQ(e.read_only, n == "RO.MSG") << n;
        }
        plat_list_close(list);
        std::remove(p("Spool/LATER.MSG").c_str());
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, c.names);
    }
    PlatList *list = nullptr;
    EXPECT_EQ(plat_list_open(p("nowhere/").c_str(), "*.*", &list), PLAT_ENOENT);
}

TEST_F(Plat, FindSeesOnlyVisibleOrdinaryFiles)
{
    th::write_file(p("A.TXT"), "abc");
    th::write_file(p("RO.TXT"), "r");
    ASSERT_EQ(chmod(p("RO.TXT").c_str(), 0444), 0);
    th::write_file(p("LongFileName.txt"), "long");
    th::write_file(p(".HIDDEN"), "h");
    th::make_dir(p("CALLOUT.NET"));
    ASSERT_EQ(mkfifo(p("FIFO").c_str(), 0644), 0);

    PlatEntry e;
    ASSERT_EQ(plat_find(p("a.txt").c_str(), &e), 1);
    EXPECT_STREQ(e.name, "A.TXT");
    EXPECT_EQ(e.size, 3);
    EXPECT_FALSE(e.read_only);
    ASSERT_EQ(plat_find(p("ro.txt").c_str(), &e), 1);
    EXPECT_TRUE(e.read_only);
    for (const char *absent : {"callout.net", ".HIDDEN", "FIFO", "LongFileName.txt", "none.txt"})
        EXPECT_EQ(plat_find(p(absent).c_str(), &e), 0) << absent;
    EXPECT_EQ(plat_find("/dev/null", &e), 0);

    char long_name[64];
    ASSERT_EQ(plat_find_any(p("LONGFILENAME.TXT").c_str(), &e, long_name, sizeof long_name), 1);
    EXPECT_STREQ(e.name, "");
    EXPECT_STREQ(long_name, "LongFileName.txt");
    EXPECT_EQ(e.size, 4);
    EXPECT_EQ(plat_find_any(p(".HIDDEN").c_str(), &e, long_name, sizeof long_name), 0);
}

TEST_F(Plat, ReadOnlyFileIsNotRemovedByModeBitsAlone)
{
    th::write_file(p("RO.TXT"), "keep");
    ASSERT_EQ(chmod(p("RO.TXT").c_str(), 0444), 0);
    EXPECT_EQ(plat_remove(p("ro.txt").c_str()), PLAT_EACCES);
    EXPECT_EQ(th::read_file(p("RO.TXT")), "keep");
    th::write_file(p("OWNER.TXT"), "group may write, owner may not");
    ASSERT_EQ(chmod(p("OWNER.TXT").c_str(), 0464), 0);
    EXPECT_EQ(plat_remove(p("OWNER.TXT").c_str()), PLAT_EACCES);
    ASSERT_EQ(chmod(p("RO.TXT").c_str(), 0644), 0);
    EXPECT_EQ(plat_remove(p("RO.TXT").c_str()), PLAT_OK);
    EXPECT_FALSE(th::exists(p("RO.TXT")));

    th::make_dir(p("SUB"));
    EXPECT_EQ(plat_remove(p("sub").c_str()), PLAT_EISDIR);
    EXPECT_TRUE(th::exists(p("SUB")));
}

TEST_F(Plat, CopyTakesBufferedBytesFirstAndStopsAtTheSourceEnd)
{
    struct Case {
        size_t have, want;
    };
    const Case cases[] = {{0, 0},        {1, 1},         {1000, 1000},    {65000, 65000},
                          {65636, 65636}, {3 << 20, 3 << 20}, {100, 150},  {200000, 300000}};
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.have) + " bytes there, " + std::to_string(c.want) + " asked");
        const std::string payload = th::pattern_bytes(c.have, 7);
        const bool whole = c.have >= c.want;
        const std::string tail = whole ? "TAIL" : "";
        th::write_file(p("from.bin"), std::string(24, 'H') + payload + tail);
        th::write_file(p("to.bin"), "OLD");

        PlatFile *from, *to;
        ASSERT_EQ(plat_open(p("from.bin").c_str(), PM_READ_BIN, &from), PLAT_OK);
        ASSERT_EQ(plat_open(p("to.bin").c_str(), PM_APPEND_BIN, &to), PLAT_OK);
        char head[24];
        ASSERT_EQ(plat_read(from, head, sizeof head), 24);
        ASSERT_EQ(plat_write(to, "+buffered", 9), PLAT_OK);
        PlatCopy r = plat_copy(from, to, static_cast<int64_t>(c.want));
        EXPECT_EQ(r.copied, static_cast<int64_t>(c.have));
        EXPECT_EQ(r.read_error, PLAT_OK);
        EXPECT_EQ(r.write_error, PLAT_OK);
        char next[8];
        EXPECT_EQ(plat_read(from, next, sizeof next), static_cast<long>(tail.size()));
        EXPECT_EQ(std::string(next, tail.size()), tail);
        plat_close(from);
        ASSERT_EQ(plat_close(to), PLAT_OK);
        EXPECT_TRUE(th::read_file(p("to.bin")) == "OLD+buffered" + payload);
    }
}

TEST_F(Plat, TruncateCutsBackAndLaterWritesGoToTheNewEnd)
{
    th::write_file(p("f.bin"), "0123456789");
    PlatFile *f;
    ASSERT_EQ(plat_open(p("f.bin").c_str(), PM_APPEND_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_truncate(f, 4), PLAT_OK);
    EXPECT_EQ(plat_size(f), 4);
    ASSERT_EQ(plat_write(f, "XY", 2), PLAT_OK);
    EXPECT_EQ(plat_size(f), 6);
    // What is still buffered is written before the cut.
    ASSERT_EQ(plat_write(f, "abc", 3), PLAT_OK);
    ASSERT_EQ(plat_truncate(f, 8), PLAT_OK);
    ASSERT_EQ(plat_write(f, "!", 1), PLAT_OK);
    ASSERT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::read_file(p("f.bin")), "0123XYab!");
}

// A write past the file-size limit fails with a status (the process is not
// killed), a copy reports it on the writing side, and cutting the file back
// clears the error so the file can be used again.
TEST_F(Plat, FileSizeLimitFailsWritesWithAStatus)
{
    plat_init();
    th::write_file(p("src.bin"), th::pattern_bytes(300000));
    th::write_file(p("f.bin"), "0123456789");
    PlatFile *f, *src, *to;
    ASSERT_EQ(plat_open(p("f.bin").c_str(), PM_APPEND_BIN, &f), PLAT_OK);
    ASSERT_EQ(plat_open(p("src.bin").c_str(), PM_READ_BIN, &src), PLAT_OK);
    ASSERT_EQ(plat_open(p("to.bin").c_str(), PM_WRITE_BIN, &to), PLAT_OK);

    struct rlimit old_limit;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
    struct rlimit limit = old_limit;
    limit.rlim_cur = 100000;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const std::string block(200000, 'z');
    int wrote = plat_write(f, block.data(), block.size());
    int flushed = plat_flush(f);
    int error = plat_error(f);
    PlatCopy c = plat_copy(src, to, 300000);
    int cut = plat_truncate(f, 10);
    int error_after_cut = plat_error(f);
    setrlimit(RLIMIT_FSIZE, &old_limit);

    EXPECT_TRUE(wrote == PLAT_EFBIG || flushed == PLAT_EFBIG) << wrote << " " << flushed;
    EXPECT_EQ(error, PLAT_EFBIG);
    EXPECT_EQ(c.write_error, PLAT_EFBIG);
    EXPECT_EQ(c.read_error, PLAT_OK);
    EXPECT_LE(c.copied, 100000);
    EXPECT_EQ(cut, PLAT_OK);
    EXPECT_EQ(error_after_cut, PLAT_OK);
    ASSERT_EQ(plat_write(f, "ok", 2), PLAT_OK);
    EXPECT_EQ(plat_close(f), PLAT_OK);
    EXPECT_EQ(th::read_file(p("f.bin")), "0123456789ok");
    plat_close(src);
    EXPECT_EQ(plat_close(to), PLAT_EFBIG) << "closing reports the error the file met";
    EXPECT_STREQ(plat_strerror(PLAT_EFBIG), "file too large");
}

TEST_F(Plat, TemporaryFilesAreHiddenAndRemovedByTheirPrefix)
{
    th::make_dir(p("Inbound"));
    th::write_file(p("Inbound/.other"), "");
    th::write_file(p("Inbound/STEM-X.TXT"), "");
    th::make_dir(p("Inbound/.stem-dir"));
    PlatFile *a, *b;
    char name_a[40], name_b[40];
    ASSERT_EQ(plat_create_temp(p("INBOUND/").c_str(), "stem-", &a, name_a, sizeof name_a), PLAT_OK);
    ASSERT_EQ(plat_create_temp(p("INBOUND/").c_str(), "stem-", &b, name_b, sizeof name_b), PLAT_OK);
    EXPECT_EQ(std::string(name_a).rfind(".stem-", 0), 0u) << name_a;
    EXPECT_STRNE(name_a, name_b);
    EXPECT_EQ(plat_write(a, "partial", 7), PLAT_OK);
    EXPECT_EQ(plat_close(a), PLAT_OK);
    EXPECT_EQ(plat_close(b), PLAT_OK);
    EXPECT_EQ(th::read_file(p("Inbound/" + std::string(name_a))), "partial");

    PlatList *list;
    ASSERT_EQ(plat_list_open(p("Inbound/").c_str(), "*.*", &list), PLAT_OK);
    PlatEntry e;
    std::vector<std::string> listed;
    while (plat_list_next(list, &e))
        listed.push_back(e.name);
    plat_list_close(list);
    EXPECT_EQ(listed, std::vector<std::string>{"STEM-X.TXT"});

    EXPECT_EQ(plat_remove_hidden(p("inbound/").c_str(), ".stem-"), 2);
    EXPECT_EQ(th::list_dir(p("Inbound")), (std::vector<std::string>{".other", ".stem-dir", "STEM-X.TXT"}));
    EXPECT_EQ(plat_remove_hidden(p("inbound/").c_str(), ".stem-"), 0);
    EXPECT_EQ(plat_remove_hidden(p("nowhere/").c_str(), ".stem-"), 0);
}

} // namespace

// morvsnd.cfg as editors write it, read by both real programs in one BBS
// main directory: a UTF-8 byte-order mark at its start is skipped, and a
// line that ends with a blank or a tab, which the sysop cannot see, is
// refused with the line and the blank named (the sender ends with 251, the
// receiver, which reads line 1 alone, with 254 when it is line 1).
#include <gtest/gtest.h>

#include <string>

#include "builders.h"
#include "harness.h"
#include "sender_bbs.h"

namespace {

using sendtest::Bbs;
using sendtest::Lines;

const char BOM[] = "\xEF\xBB\xBF";
const char PKT[] = "temp59.net";

bool starts_with(const std::string &s, const std::string &prefix)
{
    // A string shorter than the prefix compares unequal, so truncated output fails the check and
    // does not throw.
    return s.compare(0, prefix.size(), prefix) == 0;
}

struct Case {
    const char *what;
    std::string cfg;
    std::string sender_why;   // "": the sender sends
    std::string receiver_why; // "": the receiver delivers into inbound/
};

// "ends with a blank" and the rest of a refusal's reason for line `n`.
std::string blank_on(int n, const std::string &shown, const char *blank = "a blank")
{
    return "line " + std::to_string(n) + " ends with " + blank + ": \"" + shown + "\" (remove it)";
}

TEST(ConfigText, ByteOrderMarkIsSkippedAndTrailingBlanksAreRefused)
{
    const std::string b = BOM;
    // With the mark and a blank together, the quoted text must not contain the mark. The last two
    // cases cover a final line without a line end, and a line of blanks alone, which is refused
    // and not taken for an empty one.
    const Case cases[] = {
        {"byte-order mark", b + "inbound/\r\nspool/\r\nnet1/\r\n", "", ""},
        {"blank after line 1", "inbound/ \r\nspool/\r\nnet1/\r\n", blank_on(1, "inbound/ "),
         blank_on(1, "inbound/ ")},
        {"byte-order mark and a blank after line 1", b + "inbound/ \r\nspool/\r\nnet1/\r\n",
         blank_on(1, "inbound/ "), blank_on(1, "inbound/ ")},
        {"blank after line 2", "inbound/\r\nspool/ \r\nnet1/\r\n", blank_on(2, "spool/ "), ""},
        {"tab after line 2", "inbound/\r\nspool/\t\r\nnet1/\r\n", blank_on(2, "spool/\\t", "a tab"),
         ""},
        {"blank after line 3", "inbound/\r\nspool/\r\nnet1/ \r\n", blank_on(3, "net1/ "), ""},
        {"blank at the end of the file", "inbound/\r\nspool/\r\nnet1/ ", blank_on(3, "net1/ "), ""},
        {"line 3 of blanks only", "inbound/\r\nspool/\r\n  \r\nnet1/\r\n", blank_on(3, "  "), ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // A new directory for each case, so no packet, log or spool file of one case can satisfy
        // the checks of the next.
        Bbs bbs;
        bbs.put("morvsnd.cfg", c.cfg);
        th::make_dir(bbs.at("spool"));
        th::make_dir(bbs.at("inbound"));
        bbs.network(1, true);
        bbs.queue("a.msg", "spool/f.dat", 1, 5);
        bbs.put("spool/f.dat", "league");
        bbs.put("data/networks.dat", th::networks_dat({"WWIVnet"}));
        // Kept so that a refusing receiver can be shown to leave its packet file byte for byte as
        // it was.
        const std::string packets = th::packet("ONE.DAT", "carried");
        bbs.put(PKT, packets);

        sendtest::Outcome sent = bbs.run();
        if (c.sender_why.empty()) {
            EXPECT_EQ(sent.r.status, 0) << sent.r.out;
            EXPECT_TRUE(th::exists(bbs.at("net1/p59.net")));
            EXPECT_EQ(th::list_dir(bbs.at("spool")), Lines{});
        } else {
            EXPECT_EQ(sent.r.status, 251);
            EXPECT_TRUE(starts_with(sent.r.out, std::string(sendtest::START) +
                                                    "morvsnd.cfg refused: " + c.sender_why +
                                                    " !\n"))
                << sent.r.out;
            // The log's first line is skipped, and the refusal must come directly after it. The
            // log ends its lines with CR LF and adds the word Terminating, which the screen output
            // lacks.
            EXPECT_TRUE(starts_with(
                sent.log.substr(sent.log.find("\r\n") + 2),
                th::crlf("morvsnd.cfg refused: " + c.sender_why + " ! Terminating !\n\n")))
                << sent.log;
            // A refusal comes before anything is sent: header and file both stay queued, and no
            // packet file appears.
            EXPECT_EQ(th::list_dir(bbs.at("spool")), (Lines{"a.msg", "f.dat"}));
            EXPECT_FALSE(th::exists(bbs.at("net1/p59.net")));
        }

        th::RunResult got = th::run(th::morvrcv_exe(), {PKT, ".0"}, bbs.dir.path());
        const std::string exec = "Executing MORVRCV 3.0\n";
        if (c.receiver_why.empty()) {
            EXPECT_EQ(got.status, 0);
            EXPECT_EQ(got.out, exec + "MORVRCV is processing WWIVnet packet temp59.net\n"
                                      "morvrcv: received 1 file(s) from temp59.net - see "
                                      "morvrcv.log\n");
            EXPECT_EQ(th::read_file(bbs.at("inbound/ONE.DAT")), "carried");
        } else {
            EXPECT_EQ(got.status, 254);
            EXPECT_EQ(got.out, exec + "morvsnd.cfg refused: " + c.receiver_why +
                                   " !\nmorvrcv: received 0 file(s) from temp59.net, then "
                                   "stopped: temp59.net is left for the next call (status 254) - "
                                   "see morvrcv.log\n");
            std::string log = th::read_file(bbs.at("morvrcv.log"));
            // The receiver's log has two blanks before Terminating where the sender's has one; the
            // comparison is exact, so the two texts cannot be shared.
            EXPECT_TRUE(starts_with(
                log.substr(log.find("\r\n") + 2),
                th::crlf("morvsnd.cfg refused: " + c.receiver_why + " !  Terminating !\n\n")))
                << log;
            // The packet file must survive unchanged with nothing delivered, so that a later call
            // can still deliver all of it once the configuration is mended.
            EXPECT_EQ(th::read_file(bbs.at(PKT)), packets);
            EXPECT_EQ(th::list_dir(bbs.at("inbound")), Lines{});
        }
    }
}

} // namespace

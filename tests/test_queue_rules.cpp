// What `morvutil queue` refuses from the request alone, before it looks at
// the disk: the network's line, the file's name, the header's subject.
#include <gtest/gtest.h>

#include <string>

#include "MORVUTIL/queue.h"

namespace {

// Each row's file and network go through queue_refusal against a config that defines one network,
// and the text returned is compared with the start of the row's refusal. The other test does the
// same for subject_refusal, but looks for its text anywhere in the result.
TEST(QueueRules, RequestsRefusedForTheirNetworkOrName)
{
    SenderConfig cfg;
    cfg.spool = "spool/";
    // The index is the network number less one, so network 3 would be nets[2], which stays empty
    // and is refused.
    cfg.nets[1] = "net2/"; // network 2 defined, the others not
    struct Case {
        std::string file;
        long net;
        const char *refusal; // empty: it may go on
    };
    // Only the part after the last slash is judged and named: dir/CON is refused as CON.
    const Case cases[] = {
        {"LEAGUE.DAT", 2, ""},
        {"outgoing/news.dat", 2, ""},
        {"NOEXT", 2, ""},
        {"LEAGUE.DAT", 3, "network 3 is not defined (line 5 of morvsnd.cfg is empty)"},
        {"LONGERNAME.DAT", 3, "network 3 is not defined"}, // the network is said first
        {"LONGERNAME.DAT", 2, "LONGERNAME.DAT is not an 8.3 name that every system"},
        {"A.DATA", 2, "A.DATA is not an 8.3 name"},
        {"dir/CON", 2, "CON is not an 8.3 name"},
        {"A B.DAT", 2, "A B.DAT is not an 8.3 name"},
        {"game.msg", 2, "game.msg has the extension MSG, which morvsnd takes for a header"},
        {"GAME.MSG", 2, "GAME.MSG has the extension MSG"},
        {"LEAGUE.DAT", 0, "NET is a network from 1 to 10"},
        {"LEAGUE.DAT", 11, "NET is a network from 1 to 10"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.file + " " + std::to_string(c.net));
        QueueRequest r;
        r.file = c.file;
        r.net = c.net;
        r.node = 7;
        std::string refusal = queue_refusal(r, cfg);
        // An empty string is a prefix of every string, so without this branch an accepted row
        // would pass whatever refusal came back.
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "");
        else
            EXPECT_EQ(refusal.rfind(c.refusal, 0), 0u) << refusal;
    }
}

TEST(QueueRules, SubjectsAHeaderCannotCarry)
{
    struct Case {
        std::string subject;
        const char *refusal; // empty: a header carries it
    };
    // The limit is tested on both sides, 71 and 72 characters. Byte 0x7F counts as a control
    // character, while 0xE9 and 0xC9 above it are accepted.
    const Case cases[] = {
        {"SPOOL\\LEAGUE.DAT", ""},
        {std::string(71, 'A'), ""},
        {std::string(72, 'A'), "is longer than a header holds (71 characters)"},
        {"SPOOL\\A\tB.DAT", "holds a control character"},
        {"SPOOL\\A\x7F.DAT", "holds a control character"},
        {"SPOOL\\\xE9T\xC9.DAT", ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.subject);
        std::string refusal = subject_refusal(c.subject);
        if (*c.refusal == '\0')
            EXPECT_EQ(refusal, "");
        else
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
    }
}

} // namespace

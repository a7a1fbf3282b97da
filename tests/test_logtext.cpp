// Text from outside made safe for a line: each way of escaping it.
#include <gtest/gtest.h>

#include <string>

#include "common/logtext.h"

namespace {

TEST(LogText, EachWayEscapesWhatItCannotShowAndNothingElse)
{
    struct Case {
        std::string text;
        const char *controls;  // Escapes::Controls, as log lines show it
        const char *non_ascii; // Escapes::NonAscii, as reports show it
    };
    const Case cases[] = {
        {"LEAGUE.DAT", "LEAGUE.DAT", "LEAGUE.DAT"},
        {" a b ~", " a b ~", " a b ~"},
        {"a\rb\nc\td", "a\\rb\\nc\\td", "a\\x0Db\\x0Ac\\x09d"},
        {std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
        {"\x01\x1F\x7F", "\\x01\\x1F\\x7F", "\\x01\\x1F\\x7F"},
        {"\xE9t\xC3\xA9\xFF", "\xE9t\xC3\xA9\xFF", "\\xE9t\\xC3\\xA9\\xFF"},
        {"\\x41", "\\x41", "\\x41"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.non_ascii);
        EXPECT_EQ(escaped(c.text.data(), c.text.size(), Escapes::Controls), c.controls);
        EXPECT_EQ(escaped(c.text.data(), c.text.size(), Escapes::NonAscii), c.non_ascii);
        EXPECT_EQ(log_safe(c.text.data(), c.text.size()), c.controls);
    }
    // Without a length, a log line's text ends at its NUL.
    EXPECT_EQ(log_safe("A\tB\0C"), "A\\tB");
}

TEST(LogText, ControlCharactersAreThoseBelowBlankAndDelete)
{
    EXPECT_FALSE(has_control(""));
    EXPECT_FALSE(has_control("SPOOL\\A.DAT \xE9~"));
    for (int c : {0x00, 0x09, 0x1F, 0x7F})
        EXPECT_TRUE(has_control(std::string("A") + static_cast<char>(c) + "B")) << c;
    EXPECT_FALSE(is_control(0x20));
    EXPECT_FALSE(is_control(0x80));
}

} // namespace

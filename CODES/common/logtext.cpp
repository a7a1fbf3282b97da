/*
 * Turns outside text into text that cannot break a line, by copying it byte by byte and replacing
 * the bytes the chosen mode does not show. Both log_safe() forms go through escaped() in Controls
 * mode.
 */
#include "common/logtext.h"

#include <cstring>

namespace {

// The escape of `c` by name, or null when it has none.
const char *named_escape(unsigned char c)
{
    switch (c) {
    case '\r':
        return "\\r";
    case '\n':
        return "\\n";
    case '\t':
        return "\\t";
    default:
        return nullptr;
    }
}

} // namespace

bool is_control(unsigned char c)
{
    return c < 0x20 || c == 0x7F;
}

bool has_control(const std::string &text)
{
    for (char c : text)
        if (is_control(static_cast<unsigned char>(c)))
            return true;
    return false;
}

std::string hex_escape(unsigned char c)
{
    static const char DIGITS[] = "0123456789ABCDEF";
    // The high four bits pick the first digit and the low four the second: 0x1B gives 1 and 11, so
    // \x1B.
    return std::string("\\x") + DIGITS[c >> 4] + DIGITS[c & 0x0F];
}

std::string escaped(const char *text, size_t n, Escapes which)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        // Byte 0xE9 stays as it is under Controls but becomes \xE9 under NonAscii, where a newline
        // is \x0A because names are not used.
        bool shown = which == Escapes::Controls ? !is_control(c) : c >= 0x20 && c < 0x7F;
        const char *name = which == Escapes::Controls ? named_escape(c) : nullptr;
        if (shown)
            out += static_cast<char>(c);
        else if (name)
            out += name;
        else
            out += hex_escape(c);
    }
    return out;
}

std::string log_safe(const char *text, size_t n)
{
    return escaped(text, n, Escapes::Controls);
}

std::string log_safe(const char *text)
{
    return log_safe(text, std::strlen(text));
}

std::string reason_line(const std::string &reason)
{
    return "  reason: " + reason;
}

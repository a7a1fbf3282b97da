#include "common/logtext.h"

#include <cstdio>
#include <cstring>

std::string log_safe(const char *text, size_t n)
{
    std::string out;
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != 0x7F) {
            out += static_cast<char>(c);
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

std::string log_safe(const char *text)
{
    return log_safe(text, std::strlen(text));
}

std::string reason_line(const std::string &reason)
{
    return "  reason: " + reason;
}

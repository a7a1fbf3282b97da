// Text from outside the system (a carried file's name, a line of a
// configuration file, an argument) made safe for a console, run-log or
// report line: no byte of it can end the line or start another.
#ifndef MORV_COMMON_LOGTEXT_H
#define MORV_COMMON_LOGTEXT_H

#include <cstddef>
#include <string>

// Which bytes are written as escapes, and how.
enum class Escapes {
    // Control characters (DEL included): \r, \n, \t, and \xHH for the
    // others. Bytes outside ASCII stay, as a name in the host's code page.
    Controls,
    // Control characters and every byte outside ASCII, each as \xHH: what
    // a report shows of text it cannot trust to be in any code page.
    NonAscii
};

// `text` (n bytes) with the bytes `which` names written as escapes.
std::string escaped(const char *text, size_t n, Escapes which);

// One byte as the escape \xHH (upper-case digits).
std::string hex_escape(unsigned char c);

// Whether `c` is a control character: below 0x20, or DEL.
bool is_control(unsigned char c);
bool has_control(const std::string &text);

// `text` for a log line: its control characters escaped (Escapes::Controls).
std::string log_safe(const char *text, size_t n);
std::string log_safe(const char *text);

// The line that follows a failure's line with the host's reason for it,
// alike in both programs: "  reason: no such file or directory".
std::string reason_line(const std::string &reason);

#endif

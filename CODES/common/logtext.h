// Text from outside the system (a carried file's name) made safe for a
// console or run-log line: no byte of it can end the line or start another.
#ifndef MORV_COMMON_LOGTEXT_H
#define MORV_COMMON_LOGTEXT_H

#include <cstddef>
#include <string>

// `text` (n bytes) with every control character written as an escape:
// \r, \n, \t, and \xHH for the others (DEL included). Other bytes stay.
std::string log_safe(const char *text, size_t n);
std::string log_safe(const char *text);

// The line that follows a failure's line with the host's reason for it,
// alike in both programs: "  reason: no such file or directory".
std::string reason_line(const std::string &reason);

#endif

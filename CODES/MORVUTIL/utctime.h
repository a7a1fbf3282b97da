// A packet's time (seconds since 1970, UTC) as a sysop reads it, the same
// on every host and in every time zone.
#ifndef MORV_MORVUTIL_UTCTIME_H
#define MORV_MORVUTIL_UTCTIME_H

#include <cstdint>
#include <string>

// "YYYY-MM-DD HH:MM:SS".
std::string utc_text(int64_t seconds);

#endif

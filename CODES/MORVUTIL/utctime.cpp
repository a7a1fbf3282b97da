#include "MORVUTIL/utctime.h"

#include <cstdio>

#include "host/host.h"

std::string utc_text(int64_t seconds)
{
    host::LocalTime t = host::utc_time(seconds);
    char text[96];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", t.year, t.month, t.mday,
                  t.hour, t.min, t.sec);
    return text;
}

/*
 * Splits the seconds into UTC calendar fields through the host layer and joins them, zero-padded,
 * into one text.
 */
#include "MORVUTIL/utctime.h"

#include "MORVUTIL/morvutil.h"
#include "host/host.h"

std::string utc_text(int64_t seconds)
{
    host::CalendarTime t = host::utc_time(seconds);
    return zero_padded(t.year, 4) + "-" + zero_padded(t.month, 2) + "-" + zero_padded(t.mday, 2) +
           " " + zero_padded(t.hour, 2) + ":" + zero_padded(t.min, 2) + ":" + zero_padded(t.sec, 2);
}

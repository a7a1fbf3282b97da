/*
 * Looks the names up in fixed tables, by an index reduced with a remainder.
 */
#include "common/calendar.h"

namespace {

const char *const MONTHS[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char *const WEEKDAYS[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

} // namespace

const char *month_abbrev(int month)
{
    // Month 1 gives 12 % 12 = 0, "Jan"; month 12 gives 23 % 12 = 11, "Dec".
    return MONTHS[(month + 11) % 12];
}

const char *weekday_abbrev(int weekday)
{
    return WEEKDAYS[weekday % 7];
}

// The calendar's names as the programs write them: English, whatever the
// host's locale, in one table each.
#ifndef MORV_COMMON_CALENDAR_H
#define MORV_COMMON_CALENDAR_H

// "Jan" to "Dec" for `month` 1 to 12.
const char *month_abbrev(int month);
// "Sun" to "Sat" for `weekday` 0 (Sunday) to 6.
const char *weekday_abbrev(int weekday);

#endif

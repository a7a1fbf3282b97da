# The date of a release, given once beside its version as YYYY-MM-DD
# (MORV_RELEASE_DATE): the manual pages carry it as it is, the Debian
# changelog as RFC 5322 wants it ("Tue, 22 Dec 2026 12:00:00 +0000").

# `out` = `date` (YYYY-MM-DD) in the changelog's form, at noon UTC.
function(morv_changelog_date out date)
  if(NOT date MATCHES "^([0-9][0-9][0-9][0-9])-([0-9][0-9])-([0-9][0-9])$")
    message(FATAL_ERROR "MORV_RELEASE_DATE '${date}' is not YYYY-MM-DD")
  endif()
  set(year ${CMAKE_MATCH_1})
  set(month_digits ${CMAKE_MATCH_2})
  set(day_of_month ${CMAKE_MATCH_3})
  # Without leading zeros, as numbers for math() and list indexes.
  string(REGEX REPLACE "^0" "" month ${month_digits})
  string(REGEX REPLACE "^0" "" day ${day_of_month})
  if(month LESS 1 OR month GREATER 12 OR day LESS 1 OR day GREATER 31)
    message(FATAL_ERROR "MORV_RELEASE_DATE '${date}' is not a date")
  endif()
  # The day of the week by Sakamoto's method (0 = Sunday).
  set(offsets 0 3 2 5 0 3 5 1 4 6 2 4)
  math(EXPR index "${month} - 1")
  list(GET offsets ${index} offset)
  set(y ${year})
  if(month LESS 3)
    math(EXPR y "${y} - 1")
  endif()
  math(EXPR weekday "(${y} + ${y} / 4 - ${y} / 100 + ${y} / 400 + ${offset} + ${day}) % 7")
  set(weekdays Sun Mon Tue Wed Thu Fri Sat)
  set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
  list(GET weekdays ${weekday} weekday_name)
  list(GET months ${index} month_name)
  set(${out} "${weekday_name}, ${day_of_month} ${month_name} ${year} 12:00:00 +0000" PARENT_SCOPE)
endfunction()

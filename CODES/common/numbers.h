// Decimal numbers in text the programs read (an alias list's fields, the
// network number of the receiver's command line), read as C's strtol reads
// them: white space, one optional sign, digits up to the first non-digit.
#ifndef MORV_COMMON_NUMBERS_H
#define MORV_COMMON_NUMBERS_H

#include <cstddef>
#include <cstdint>
#include <string>

struct Decimal {
    bool negative = false;
    bool digits = false;    // at least one digit was there
    uint64_t magnitude = 0; // its digits' value, held at UINT64_MAX when larger
    uint16_t low16 = 0;     // the low 16 bits of the signed value, however long
};

Decimal scan_decimal(const char *text);

// `value` in decimal with zeros before it to `width` digits, as "%0*d".
std::string zero_padded(long value, size_t width);

#endif

/*
 * Reads and writes decimal numbers without failing on long input.
 */
#include "common/numbers.h"

Decimal scan_decimal(const char *text)
{
    Decimal d;
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    if (*p == '+' || *p == '-')
        d.negative = *p++ == '-';
    uint16_t low = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        unsigned digit = static_cast<unsigned>(*p - '0');
        d.digits = true;
        low = static_cast<uint16_t>(low * 10u + digit);
        // Tests before multiplying, so the sum cannot wrap; once at UINT64_MAX it stays there.
        if (d.magnitude > (UINT64_MAX - digit) / 10)
            d.magnitude = UINT64_MAX;
        else
            d.magnitude = d.magnitude * 10 + digit;
    }
    d.low16 = d.negative ? static_cast<uint16_t>(0u - low) : low;
    return d;
}

std::string zero_padded(long value, size_t width)
{
    std::string digits = std::to_string(value < 0 ? -value : value);
    // The minus sign takes one place of the width: -5 to width 3 gives "-05", and 7 gives "007".
    size_t wanted = value < 0 && width > 0 ? width - 1 : width;
    if (digits.size() < wanted)
        digits.insert(0, wanted - digits.size(), '0');
    return value < 0 ? "-" + digits : digits;
}

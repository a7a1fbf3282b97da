// Alias resolution: when a destination's network is not connected, the
// sysop's alias list names other networks and systems that reach it.
#include "morvsnd.h"

#include <cstdio>
#include <cstring>

namespace {

enum { ALIAS_PIECE = 60 }; // one read gives at most 59 characters

bool blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// Splits `text` at runs of `sep`; empty pieces are not produced. Returns the
// start of the next piece and sets *len, or nullptr when none is left.
const char *next_piece(const char *&cursor, char sep, size_t *len)
{
    while (*cursor == sep)
        ++cursor;
    if (*cursor == '\0')
        return nullptr;
    const char *start = cursor;
    while (*cursor != '\0' && *cursor != sep)
        ++cursor;
    *len = static_cast<size_t>(cursor - start);
    return start;
}

void read_alias(const char *field, size_t len, int16_t &n, int16_t &d)
{
    char text[ALIAS_PIECE];
    std::memcpy(text, field, len);
    text[len] = '\0';
    const char *cursor = text;
    char part[ALIAS_PIECE];
    size_t plen = 0;
    n = d = 0;
    if (const char *p = next_piece(cursor, '/', &plen)) {
        std::memcpy(part, p, plen);
        part[plen] = '\0';
        n = alias_number(part);
    }
    if (const char *p = next_piece(cursor, '/', &plen)) {
        std::memcpy(part, p, plen);
        part[plen] = '\0';
        d = alias_number(part);
    }
}

bool connected(const Sender &s, int16_t n)
{
    char path[DIR_FIELD + 16];
    std::snprintf(path, sizeof path, "%s%s", s.NETPATH[n - 1], CALLOUT_FILE);
    PlatEntry e;
    return plat_find(path, &e) == 1;
}

} // namespace

int16_t alias_number(const char *text)
{
    const char *p = text;
    while (blank(*p))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    uint16_t value = 0; // only the low 16 bits count
    for (; *p >= '0' && *p <= '9'; ++p)
        value = static_cast<uint16_t>(value * 10u + static_cast<unsigned>(*p - '0'));
    if (negative)
        value = static_cast<uint16_t>(0u - value);
    return static_cast<int16_t>(value);
}

int findalias(Sender &s, int16_t &dest, int16_t &net)
{
    // Room for the whole "%d/%d" of any two 16-bit numbers.
    char matchline[16];
    std::snprintf(matchline, sizeof matchline, "%d/%d", net, dest);
    plat_printf(s.log, "Not connected to %s, searching for alias...\n", matchline);

    PlatFile *list;
    int opened = plat_open(ALIAS_FILE, PM_READ_TEXT, &list);
    if (opened != PLAT_OK) {
        plat_printf(s.log, "Unable to open alias.net !\n");
        if (opened != PLAT_ENOENT)
            ++s.host_errors; // there, but the host would not open it
        return 0;
    }
    char aliasline[ALIAS_PIECE];
    while (plat_gets(list, aliasline, sizeof aliasline)) {
        if (std::strstr(aliasline, matchline) == nullptr)
            continue;
        const char *cursor = aliasline;
        size_t len = 0;
        if (!next_piece(cursor, ',', &len))
            continue; // the head field is never read
        while (const char *field = next_piece(cursor, ',', &len)) {
            int16_t n, d;
            read_alias(field, len, n, d);
            plat_printf(s.log, "Trying alias %d/%d\n", n, d);
            if (n < 1 || n > NET_COUNT || !connected(s, n))
                continue;
            plat_printf(s.log, "Using alias %d/%d \n", n, d);
            net = n;
            dest = d;
            plat_close(list);
            return 1;
        }
    }
    // A read error ends the search as the end of the list does; unlike it,
    // it is the host's failure.
    if (plat_error(list) != PLAT_OK) {
        plat_printf(s.log, "Unable to read alias.net: %s !\n", plat_strerror(plat_error(list)));
        ++s.host_errors;
    }
    plat_close(list);
    return 0;
}

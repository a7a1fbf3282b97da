// Alias resolution: when a destination's network is not connected, the
// sysop's alias list names other networks and systems that reach it.
#include "MORVSND/morvsnd.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/numbers.h"
#include "dos/file.h"

namespace {

enum { ALIAS_PIECE = 60 }; // one read gives at most 59 characters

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
    std::string text(field, len);
    const char *cursor = text.c_str();
    size_t plen = 0;
    n = d = 0;
    if (const char *p = next_piece(cursor, '/', &plen))
        n = alias_number(std::string(p, plen).c_str());
    if (const char *p = next_piece(cursor, '/', &plen))
        d = alias_number(std::string(p, plen).c_str());
}

// Reads past a UTF-8 byte-order mark at the start of the list (which many
// editors write), so that the first line is read as the sysop sees it.
host::Status skip_byte_order_mark(dos::File *list)
{
    char mark[3];
    size_t got = 0;
    host::Status st = list->read(mark, sizeof mark, &got);
    if (!st.ok() || (got == sizeof mark && std::memcmp(mark, UTF8_BOM, sizeof mark) == 0))
        return st;
    return list->seek(0);
}

} // namespace

int16_t alias_number(const char *text)
{
    return static_cast<int16_t>(scan_decimal(text).low16);
}

bool alias_piece_matches(const char *piece, int16_t net, int16_t dest)
{
    char matchline[16];
    std::snprintf(matchline, sizeof matchline, "%d/%d", net, dest);
    return std::strstr(piece, matchline) != nullptr;
}

Alias findalias(Sender &s, int16_t &dest, int16_t &net)
{
    // Room for the whole "%d/%d" of any two 16-bit numbers.
    char matchline[16];
    std::snprintf(matchline, sizeof matchline, "%d/%d", net, dest);
    s.log.printf("Not connected to %s, searching for alias...\n", matchline);
    // Why no packet goes, should none: the console says it with the header.
    std::string unconnected_net = "network " + std::to_string(net) + " is not connected";
    if (net >= 1 && net <= NET_COUNT)
        unconnected_net += " (no " + dos::Fs::join(s.NETPATH[net - 1], CALLOUT_FILE) + ")";

    dos::File *list;
    host::Status opened = s.fs.open(ALIAS_FILE, dos::Mode::ReadText, &list);
    if (!opened.ok()) {
        s.log.printf("Unable to open alias.net !\n");
        s.log.printf("%s", s.reason(opened).c_str());
        if (!opened.not_found())
            ++s.host_errors; // there, but the host would not open it
        s.why = unconnected_net + (opened.not_found() ? " and there is no " ALIAS_FILE
                                                      : " and " ALIAS_FILE " cannot be opened: " +
                                                            s.text(opened));
        return Alias::None;
    }
    host::Status marked = skip_byte_order_mark(list);
    if (!marked.ok()) {
        s.log.printf("Unable to read alias.net: %s !\n", s.text(marked).c_str());
        ++s.host_errors;
        s.why = unconnected_net + " and " ALIAS_FILE " cannot be read: " + s.text(marked);
        dos::File::close(list);
        return Alias::None;
    }
    s.why = unconnected_net + " and " ALIAS_FILE " has no usable alias for " + matchline;
    // A network found unconnected stays so for the rest of this search: its
    // callout.net is looked up once, however many aliases name it.
    bool unconnected[NET_COUNT] = {};
    char aliasline[ALIAS_PIECE];
    while (list->gets(aliasline, sizeof aliasline)) {
        if (!alias_piece_matches(aliasline, net, dest))
            continue;
        const char *cursor = aliasline;
        size_t len = 0;
        if (!next_piece(cursor, ',', &len))
            continue; // the head field is never read
        while (const char *field = next_piece(cursor, ',', &len)) {
            int16_t n, d;
            read_alias(field, len, n, d);
            s.log.printf("Trying alias %d/%d\n", n, d);
            if (n < 1 || n > NET_COUNT || unconnected[n - 1])
                continue;
            std::string callout = dos::Fs::join(s.NETPATH[n - 1], CALLOUT_FILE);
            dos::Entry e;
            host::Status found = s.fs.find(callout, &e);
            if (found.not_found()) {
                unconnected[n - 1] = true;
                continue;
            }
            if (!found.ok()) {
                // Not "not connected": the route cannot be told.
                s.log.printf("Unable to look up %s: %s !\n", callout.c_str(),
                             s.text(found).c_str());
                ++s.host_errors;
                s.why = "its route cannot be told: " + callout + ": " + s.text(found);
                dos::File::close(list);
                return Alias::Failed;
            }
            s.log.printf("Using alias %d/%d \n", n, d);
            net = n;
            dest = d;
            dos::File::close(list);
            return Alias::Found;
        }
    }
    // A read error ends the search as the end of the list does; unlike it,
    // it is the host's failure.
    if (!list->error().ok()) {
        s.log.printf("Unable to read alias.net: %s !\n", s.text(list->error()).c_str());
        ++s.host_errors;
        s.why = unconnected_net + " and " ALIAS_FILE " cannot be read: " + s.text(list->error());
    }
    dos::File::close(list);
    return Alias::None;
}

#include "common/routing.h"

#include <cstring>
#include <memory>
#include <string>

#include "common/logtext.h"
#include "common/numbers.h"
#include "dos/file.h"

namespace routing {
namespace {

// Splits `cursor` at runs of `sep`; empty pieces are not produced. Returns
// the next piece and moves `cursor` past it; false when none is left.
bool next_piece(const char *&cursor, char sep, std::string *piece)
{
    while (*cursor == sep)
        ++cursor;
    if (*cursor == '\0')
        return false;
    const char *start = cursor;
    while (*cursor != '\0' && *cursor != sep)
        ++cursor;
    piece->assign(start, static_cast<size_t>(cursor - start));
    return true;
}

// An alias field "NET/DEST": 0 for a number that is missing.
void read_alias(const std::string &field, int16_t *net, int16_t *dest)
{
    const char *cursor = field.c_str();
    std::string piece;
    *net = *dest = 0;
    if (next_piece(cursor, '/', &piece))
        *net = alias_number(piece.c_str());
    if (next_piece(cursor, '/', &piece))
        *dest = alias_number(piece.c_str());
}

// Reads past a UTF-8 byte-order mark at the start of the list (which many
// editors write), so that the first line is read as the sysop sees it.
host::Status skip_byte_order_mark(dos::File &list)
{
    char mark[3];
    size_t got = 0;
    host::Status st = list.read(mark, sizeof mark, &got);
    if (!st.ok() || (got == sizeof mark && std::memcmp(mark, UTF8_BOM, sizeof mark) == 0))
        return st;
    return list.seek(0);
}

std::string route_text(int16_t net, int16_t dest)
{
    return std::to_string(net) + "/" + std::to_string(dest);
}

// One search: the run's file system, directories and log, and what it
// has found so far.
class Search {
  public:
    Search(dos::Fs &fs, const std::string *network_dirs, RunLog &log, int16_t net, int16_t dest)
        : fs_(fs), dirs_(network_dirs), log_(log)
    {
        found_.net = net;
        found_.dest = dest;
    }
    AliasSearch run();

  private:
    AliasSearch read_failed(const host::Status &st);
    bool try_line(const char *line);
    bool try_alias(int16_t net, int16_t dest);

    dos::Fs &fs_;
    const std::string *dirs_;
    RunLog &log_;
    AliasSearch found_;
    std::string unconnected_; // why the destination's own network does not do
    // A network found unconnected stays so for the rest of this search: its
    // callout.net is looked up once, however many aliases name it.
    bool unconnected_net_[NET_COUNT] = {};
};

AliasSearch Search::read_failed(const host::Status &st)
{
    log_.printf("Unable to read alias.net: %s !\n", fs_.describe(st).c_str());
    found_.error = st;
    found_.why = unconnected_ + " and " + ALIAS_FILE + " cannot be read: " + fs_.describe(st);
    return found_;
}

AliasSearch Search::run()
{
    const int16_t net = found_.net;
    log_.printf("Not connected to %s, searching for alias...\n",
                route_text(net, found_.dest).c_str());
    unconnected_ = "network " + std::to_string(net) + " is not connected";
    if (net >= 1 && net <= NET_COUNT)
        unconnected_ += " (no " + dos::Fs::concat(dirs_[net - 1], CALLOUT_FILE) + ")";
    std::unique_ptr<dos::File> list; // only read: its close changes nothing
    host::Status opened = fs_.open(ALIAS_FILE, dos::Mode::ReadText, &list);
    if (!opened.ok()) {
        log_.printf("Unable to open alias.net !\n");
        log_.printf("%s\n", reason_line(fs_.describe(opened)).c_str());
        if (opened.not_found()) {
            found_.why = unconnected_ + " and there is no " + ALIAS_FILE;
        } else {
            found_.error = opened; // there, but the host would not open it
            found_.why =
                unconnected_ + " and " + ALIAS_FILE + " cannot be opened: " + fs_.describe(opened);
        }
        return found_;
    }
    host::Status marked = skip_byte_order_mark(*list);
    if (!marked.ok())
        return read_failed(marked);
    found_.why = unconnected_ + " and " + ALIAS_FILE + " has no usable alias for " +
                 route_text(net, found_.dest);
    // Taken as C text: what follows a NUL byte in a piece is not looked at.
    std::string piece;
    while (list->read_line(&piece, ALIAS_PIECE_MAX))
        if (try_line(piece.c_str()))
            return found_;
    // A read error ends the search as the end of the list does; unlike it,
    // it is the host's failure.
    if (!list->error().ok())
        return read_failed(list->error());
    return found_;
}

// Tries the aliases of one piece of the list; true when the search ends
// (found, or failed).
bool Search::try_line(const char *line)
{
    if (!alias_piece_matches(line, found_.net, found_.dest))
        return false;
    const char *cursor = line;
    std::string field;
    if (!next_piece(cursor, ',', &field))
        return false; // the head field is never read
    while (next_piece(cursor, ',', &field)) {
        int16_t net = 0, dest = 0;
        read_alias(field, &net, &dest);
        log_.printf("Trying alias %d/%d\n", net, dest);
        if (try_alias(net, dest))
            return true;
    }
    return false;
}

bool Search::try_alias(int16_t net, int16_t dest)
{
    if (net < 1 || net > NET_COUNT || unconnected_net_[net - 1])
        return false;
    std::string callout = dos::Fs::concat(dirs_[net - 1], CALLOUT_FILE);
    dos::Found entry;
    host::Status looked = fs_.stat(callout, dos::Accept::DosFile, dos::Links::Follow, &entry);
    if (looked.not_found()) {
        unconnected_net_[net - 1] = true;
        return false;
    }
    if (!looked.ok()) {
        // Not "not connected": the route cannot be told.
        log_.printf("Unable to look up %s: %s !\n", callout.c_str(), fs_.describe(looked).c_str());
        found_.outcome = Outcome::Failed;
        found_.error = looked;
        found_.why = "its route cannot be told: " + callout + ": " + fs_.describe(looked);
        return true;
    }
    // The blank before the line end stays: sysops' scripts match the log's text.
    log_.printf("Using alias %d/%d \n", net, dest);
    found_.outcome = Outcome::Found;
    found_.net = net;
    found_.dest = dest;
    return true;
}

} // namespace

AliasSearch find_alias(dos::Fs &fs, const std::string *network_dirs, RunLog &log, int16_t net,
                       int16_t dest)
{
    return Search(fs, network_dirs, log, net, dest).run();
}

} // namespace routing

int16_t alias_number(const char *text)
{
    return static_cast<int16_t>(scan_decimal(text).low16);
}

bool alias_piece_matches(const char *piece, int16_t net, int16_t dest)
{
    return std::strstr(piece, routing::route_text(net, dest).c_str()) != nullptr;
}

// Routes: when a destination's network is not connected (its directory
// holds no callout.net), the sysop's alias list names other networks and
// systems that reach it. The sender and morvutil's check search it alike.
#ifndef MORV_COMMON_ROUTING_H
#define MORV_COMMON_ROUTING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/config.h"
#include "common/file_names.h"
#include "common/runlog.h"
#include "dos/fs.h"

namespace routing {

// One read of the alias list gives at most this many characters of a line.
constexpr size_t ALIAS_PIECE_MAX = 59;

enum class Outcome {
    Found, // net and dest are the alias's
    None,  // no usable alias; net and dest as asked
    Failed // the host failed a read or a lookup: the search stopped
};

struct AliasSearch {
    Outcome outcome = Outcome::None;
    int16_t net = 0, dest = 0;
    // Not found: why no packet goes, as the console says it.
    std::string why;
    // The host's failure when the list or a lookup failed (Outcome::Failed,
    // or None when the list could not be opened or read to its end).
    host::Status error;
    bool host_failed() const { return !error.ok(); }
};

// Looks for a connected alias of system `dest` of network `net` in the
// alias list, each step said in `log`; `network_dirs` holds the directories
// of networks 1 to NET_COUNT (empty: not defined).
AliasSearch find_alias(dos::Fs &fs, const std::string *network_dirs, RunLog &log, int16_t net,
                       int16_t dest);

} // namespace routing

// Reads a number of an alias field: white space, an optional sign, digits;
// the low 16 bits of the value.
int16_t alias_number(const char *text);

// Whether a search for net/dest takes a piece of the alias list (what one
// read of it gives: at most ALIAS_PIECE_MAX characters of a line): one that
// holds "NET/DEST" anywhere, so "2/55,1/99" is taken for 2/5 too.
bool alias_piece_matches(const char *piece, int16_t net, int16_t dest);

#endif

// The sender's alias search: the common one over the run's file system,
// network directories and log (common/routing.h).
#include "MORVSND/morvsnd.h"

#include "common/routing.h"

Alias findalias(Sender &s, int16_t &dest, int16_t &net)
{
    routing::AliasSearch found = routing::find_alias(s.fs, s.NETPATH, s.log, net, dest);
    s.why = found.why;
    if (found.host_failed())
        ++s.host_errors;
    switch (found.outcome) {
    case routing::Outcome::Found:
        net = found.net;
        dest = found.dest;
        return Alias::Found;
    case routing::Outcome::Failed:
        return Alias::Failed;
    case routing::Outcome::None:
        break;
    }
    return Alias::None;
}

// The lock a sender holds on its run log from its start to its end: the
// subcommands that change what a sender works on take it too.
#ifndef MORV_MORVUTIL_SENDERLOCK_H
#define MORV_MORVUTIL_SENDERLOCK_H

#include "common/runlog.h"
#include "dos/fs.h"

// Opens `log` (the sender's) and takes its lock, waiting up to 30 seconds
// for a run that holds it, said on the console as `morvutil SUB: ...`.
// Busy when the run outlasted the wait; any other failure of the lock
// itself is the host's having none, and as the sender goes on without it,
// so does the caller.
host::Status lock_out_senders(dos::Fs &fs, RunLog &log, const char *sub);

#endif

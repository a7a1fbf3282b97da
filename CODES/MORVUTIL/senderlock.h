// The lock a sender holds on its run log from its start to its end: the
// subcommands that change what a sender works on take it too.
#ifndef MORV_MORVUTIL_SENDERLOCK_H
#define MORV_MORVUTIL_SENDERLOCK_H

#include "common/runlog.h"
#include "dos/fs.h"

// Opens `log` (the sender's) and takes its lock, waiting up to 30 seconds
// for a run that holds it, said on the console as `morvutil SUB: ...`.
// Busy when the run outlasted the wait. Any other failure of the lock
// itself (a file system without locks) is not answered: the caller goes on
// without it.
host::Status lock_out_senders(dos::Fs &fs, RunLog &log, const char *sub);

#endif

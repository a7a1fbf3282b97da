// The lock a sender holds on its run log from its start to its end: the
// subcommands that change what a sender works on take it too.
#ifndef MORV_MORVUTIL_SENDERLOCK_H
#define MORV_MORVUTIL_SENDERLOCK_H

#include "MORVUTIL/morvutil.h"
#include "common/runlog.h"
#include "dos/fs.h"

// What came of taking the sender's lock.
enum class SenderLock {
    Held,      // no sender runs until `log` closes
    Busy,      // a sender's run outlasted the wait
    NotOpened, // the log itself could not be opened
    NotLocked  // the lock failed otherwise (a file system that keeps none)
};

// Opens `log` (the sender's) and takes its lock, waiting up to 30 seconds
// for a run that holds it, said on the console as `morvutil SUB: ...`.
// *error holds the host's answer when it is not Held.
[[nodiscard]] SenderLock lock_out_senders(dos::Fs &fs, RunLog &log, const char *sub,
                                          host::Status *error);

// NotLocked said on the console: going on without the lock would let a
// sender run beside SUB and take its files half in place, so nothing is
// done. `nothing` ends the line: "nothing queued". The HostError result.
[[nodiscard]] UtilResult refuse_unguarded(dos::Fs &fs, const char *sub, const char *nothing,
                                          const host::Status &error);

#endif

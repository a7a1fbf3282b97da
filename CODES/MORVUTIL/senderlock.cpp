/*
 * Takes the run log's lock for a subcommand, trying again while another run holds it, and words
 * the refusal for a caller that goes without it.
 */
#include "MORVUTIL/senderlock.h"

#include <cstdio>
#include <string>

#include "common/file_names.h"
#include "common/logtext.h"

namespace {

// A sender's run is waited for LOCK_TRIES pauses of LOCK_PAUSE_MS: 30 s.
enum { LOCK_TRIES = 120, LOCK_PAUSE_MS = 250 };

} // namespace

SenderLock lock_out_senders(dos::Fs &fs, RunLog &log, const char *sub, host::Status *error)
{
    *error = log.open(fs);
    if (!error->ok())
        return SenderLock::NotOpened;
    for (int pause = 0;; ++pause) {
        *error = log.lock();
        if (error->ok())
            return SenderLock::Held;
        // Only Busy can pass by waiting; any other error ends the loop at once.
        if (error->error != host::Error::Busy)
            return SenderLock::NotLocked;
        // Tested after a failed try and before the sleep: 120 pauses of 250 ms make 30 s and 121
        // tries, the last after the final pause.
        if (pause == LOCK_TRIES)
            return SenderLock::Busy;
        if (pause == 0)
            std::printf("morvutil %s: a morvsnd run holds %s - waiting up to 30 seconds "
                        "for it to end\n",
                        sub, SENDER_LOG_FILE);
        fs.host().sleep_ms(LOCK_PAUSE_MS);
    }
}

UtilResult refuse_unguarded(dos::Fs &fs, const char *sub, const char *nothing,
                            const host::Status &error)
{
    std::printf("morvutil %s: unable to lock %s, which keeps morvsnd out meanwhile - %s !\n%s\n",
                sub, SENDER_LOG_FILE, nothing, reason_line(fs.describe(error)).c_str());
    return UtilResult::HostError;
}

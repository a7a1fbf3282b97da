#include "MORVUTIL/senderlock.h"

#include <cstdio>

#include "common/file_names.h"
#include "common/runlog.h"

namespace {

// A sender's run is waited for LOCK_TRIES pauses of LOCK_PAUSE_MS: 30 s.
enum { LOCK_TRIES = 120, LOCK_PAUSE_MS = 250 };

} // namespace

host::Status lock_out_senders(dos::Fs &fs, RunLog &log, const char *sub)
{
    host::Status st = log.open(fs);
    if (!st.ok())
        return st;
    for (int pause = 0;; ++pause) {
        st = log.lock();
        if (st.error != host::Error::Busy)
            return host::Status{};
        if (pause == LOCK_TRIES)
            return st;
        if (pause == 0)
            std::printf("morvutil %s: a morvsnd run holds %s - waiting up to 30 seconds "
                        "for it to end\n",
                        sub, SENDER_LOG_FILE);
        fs.host().sleep_ms(LOCK_PAUSE_MS);
    }
}

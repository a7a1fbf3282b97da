// `morvutil queue`'s request and the checks on it that need no look at the
// disk.
#ifndef MORV_MORVUTIL_QUEUE_H
#define MORV_MORVUTIL_QUEUE_H

#include <string>

#include "common/config.h"

// What the command line asks for.
struct QueueRequest {
    std::string file;    // the file to queue, as given
    long net = 0;        // 1 to NET_COUNT
    long node = 0;       // the destination system
    long from = -1;      // this system's number; -1: from data/networks.dat
    std::string subject; // --subject-path; empty: the spool line and the name
};

// Why the request cannot be queued with this configuration, judged from the
// request alone (the network's line, the file's name); empty when it may go
// on.
std::string queue_refusal(const QueueRequest &request, const SenderConfig &config);

// Why a header cannot carry the path `subject` (too long for its field, a
// control character); empty when it can.
std::string subject_refusal(const std::string &subject);

#endif

// The names that the sender's packet-file code had before it became
// PacketFile (common/packet_file.h), for the code that still spells them so.
#ifndef MORV_MORVSND_OUTBOUND_H
#define MORV_MORVSND_OUTBOUND_H

#include "common/packet_file.h"
#include "common/send_record.h"

// BUSY_FILE_NAME and SEND_RECORD_FILE, for the users that splice them into literals.
#define BUSY_FILE "network1.bsy"
#define RECORD_FILE "morvsnd.rec"

enum { OUTBOUND_WAIT_MS = PACKET_WAIT_MS, OUTBOUND_POLL_MS = PACKET_POLL_MS };

#endif

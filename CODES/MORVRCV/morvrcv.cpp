// The receiver's run: started by the network software's inbound processor
// with an arrived packet file and "." followed by the network number, it
// writes every carried file into the inbound directory.
#include "morvrcv.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "delivery.h"
#include "morvnet.h"
#include "platform.h"

namespace {

const char LOG_FILE[] = "morvrcv.log";

// State of one run, filled step by step.
struct Receiver {
    PlatFile *log = nullptr;
    const char *packet_name = nullptr; // first argument, exactly as passed
    PlatFile *packet = nullptr;
    char MORVPATH[DIR_FIELD] = {0};
    Delivery delivery;
};

void write_banner(PlatFile *log)
{
    char banner[BANNER_FIELD];
    format_banner(banner, "** Incomming morv packet at %X on %x **\n", plat_now());
    plat_printf(log, "%s", banner);
}

// Says why a batch of finished files could not be delivered.
void report_commit_failure(Receiver &r, int status, const char *failed)
{
    if (failed)
        plat_printf(r.log, "Couldn't create %s !  Terminating !\n", failed);
    else
        plat_printf(r.log, "Couldn't make the received files safe on disk: %s !  Terminating !\n",
                    plat_strerror(status));
}

// Closes the run log and ends the run with `status`. A log that could not be
// written (a full disk shows only here, as the log is buffered) is said on
// the console and fails a run that had succeeded.
int close_log(Receiver &r, int status)
{
    int closed = plat_close(r.log);
    r.log = nullptr;
    if (closed != PLAT_OK) {
        std::printf("Unable to write %s: %s !\n", LOG_FILE, plat_strerror(closed));
        if (status == RCV_OK)
            status = RCV_NO_LOG;
    }
    return status;
}

// Ends the run after a failure: delivers what whole packets carried so far,
// then closes the files that are open.
int fail(Receiver &r, int status)
{
    const char *failed = nullptr;
    int committed = delivery_commit(&r.delivery, &failed);
    if (committed != PLAT_OK)
        report_commit_failure(r, committed, failed);
    if (r.packet)
        plat_close(r.packet);
    plat_printf(r.log, "\n");
    return close_log(r, status);
}

// Reads as many bytes as are there, up to n. Returns the count, or a
// negative status when the packet file cannot be read: a read error is not
// the end of the file.
long read_record(PlatFile *f, unsigned char *buf, size_t n)
{
    long got = plat_read(f, buf, n);
    if (got >= 0 && static_cast<size_t>(got) < n && plat_error(f) != PLAT_OK)
        return plat_error(f);
    return got;
}

int read_failed(Receiver &r, long status)
{
    plat_printf(r.log, "Couldn't read %s: %s !  Terminating !\n", r.packet_name,
                plat_strerror(static_cast<int>(status)));
    return RCV_DAMAGED;
}

// Unpacks the payload of one packet whose two records have been read.
// Returns RCV_OK to go on with the next packet, or a failing run result.
int unpack_payload(Receiver &r, const morvpkt &header, const net_header_rec &wwiv)
{
    char name[13];
    int usable = bare_name_of(header.fn, name);
    char morvpath[DIR_FIELD + 16];
    std::snprintf(morvpath, sizeof morvpath, "%s%s", r.MORVPATH, name);

    // Today's network software shortens `length` when it forwards a packet
    // that was cut off, and leaves `size` as it was: the two must agree.
    int64_t expected = static_cast<int64_t>(wwiv.length) - MORVPKT_SIZE;
    if (header.size < 0 || header.size != expected) {
        plat_printf(r.log,
                    "Packet of %s is damaged: size %" PRId32 " does not match length %" PRIu32
                    " - not delivered !  Terminating !\n",
                    name, header.size, wwiv.length);
        return RCV_DAMAGED;
    }
    plat_printf(r.log, "Received %s\n", name);
    if (!usable) {
        plat_printf(r.log, "Couldn't create %s !  Terminating !\n", morvpath);
        return RCV_NO_CREATE;
    }
    PlatFile *out;
    char temp[40];
    if (delivery_create(&r.delivery, &out, temp, sizeof temp) != PLAT_OK) {
        plat_printf(r.log, "Couldn't create %s !  Terminating !\n", morvpath);
        return RCV_NO_CREATE;
    }
    PlatCopy c = plat_copy(r.packet, out, header.size);
    int closed = plat_close(out);
    int write_error = c.write_error != PLAT_OK ? c.write_error : closed;
    if (c.read_error == PLAT_OK && write_error == PLAT_OK && c.copied == header.size) {
        const char *failed = nullptr;
        int added = delivery_add(&r.delivery, temp, morvpath, &failed);
        if (added != PLAT_OK) {
            report_commit_failure(r, added, failed);
            return RCV_NO_CREATE;
        }
        return RCV_OK;
    }
    delivery_discard(&r.delivery, temp);
    if (write_error != PLAT_OK) {
        plat_printf(r.log, "Couldn't write %s: %s - not delivered !  Terminating !\n", morvpath,
                    plat_strerror(write_error));
        return RCV_NO_CREATE;
    }
    if (c.read_error != PLAT_OK) {
        plat_printf(r.log, "Couldn't read %s: %s - %s not delivered !  Terminating !\n",
                    r.packet_name, plat_strerror(c.read_error), name);
        return RCV_DAMAGED;
    }
    plat_printf(r.log,
                "Packet of %s is cut short: %" PRId64 " of %" PRId32
                " bytes missing - not delivered !  Terminating !\n",
                name, static_cast<int64_t>(header.size) - c.copied, header.size);
    return RCV_DAMAGED;
}

// Reads the packet file front to back. RCV_OK at its clean end, or a
// failing run result.
int packet_loop(Receiver &r)
{
    for (;;) {
        unsigned char raw_header[NET_HEADER_SIZE];
        long got_header = read_record(r.packet, raw_header, sizeof raw_header);
        if (got_header < 0)
            return read_failed(r, got_header);
        if (got_header < NET_HEADER_SIZE)
            return RCV_OK; // a tail shorter than a header is no packet
        net_header_rec wwiv;
        decode_net_header(raw_header, wwiv);
        plat_printf(r.log, "Packet to %u@%u, from %u@%u, %" PRIu32 " bytes\n", wwiv.touser,
                    wwiv.tosys, wwiv.fromuser, wwiv.fromsys, wwiv.length);

        unsigned char raw_pkt[MORVPKT_SIZE];
        long got = read_record(r.packet, raw_pkt, sizeof raw_pkt);
        if (got < 0)
            return read_failed(r, got);
        if (got < MORVPKT_SIZE) {
            plat_printf(r.log,
                        "%s ends inside a file record, %ld bytes missing !  Terminating !\n",
                        r.packet_name, MORVPKT_SIZE - got);
            return RCV_DAMAGED;
        }
        morvpkt header;
        decode_morvpkt(raw_pkt, header);
        int s = unpack_payload(r, header, wwiv);
        if (s != RCV_OK)
            return s;
    }
}

} // namespace

int morvrcv_run(int argc, char **argv)
{
    std::printf("Executing MORVRCV %s\n", MORV_VERSION);
    if (argc < 3) {
        std::printf("MORVRCV should be called by network2.exe\n");
        return RCV_USAGE;
    }
    Receiver r;
    r.packet_name = argv[1];
    if (plat_open(LOG_FILE, PM_APPEND_TEXT, &r.log) != PLAT_OK) {
        std::printf("Unable to open %s !  Terminating.\n", LOG_FILE);
        return RCV_NO_LOG;
    }
    write_banner(r.log);

    if (read_receiver_config(r.MORVPATH) != CFG_READ) {
        plat_printf(r.log, "morvsnd.cfg not found.  Terminating...\n\n");
        int st = close_log(r, RCV_NO_CONFIG);
        std::printf("morvsnd.cfg not found.  Terminating...\n");
        return st;
    }
    delivery_begin(&r.delivery, r.MORVPATH);

    net_networks_rec thisnet;
    if (!get_net_info(parse_netnum(argv[2]), &thisnet)) {
        plat_printf(r.log, "Unable to open network data file - terminating !\n\n");
        std::printf("\nUnable to open network data file !\n");
        return close_log(r, RCV_NO_CONFIG);
    }
    char netname[17];
    std::memcpy(netname, thisnet.name, 16);
    netname[16] = '\0';
    std::printf("MORVRCV is processing %s packet %s\n", netname, r.packet_name);
    plat_printf(r.log, "Processing %s packet %s\n", netname, r.packet_name);

    if (plat_open(r.packet_name, PM_READ_BIN, &r.packet) != PLAT_OK) {
        r.packet = nullptr;
        plat_printf(r.log, "Couldn't read %s !  Terminating !\n\n", r.packet_name);
        return close_log(r, RCV_NO_PACKET);
    }
    // When the packet file lies in the inbound directory, a carried file of
    // the same name takes its name over; the file to consume is this one.
    PlatIdentity packet_id;
    bool have_packet_id = plat_identity(r.packet_name, &packet_id) != 0;
    int stale = delivery_clean_stale(r.MORVPATH);
    if (stale > 0)
        plat_printf(r.log, "Removed %d unfinished file(s) left by an interrupted run\n", stale);

    int s = packet_loop(r);
    if (s != RCV_OK)
        return fail(r, s);
    const char *failed = nullptr;
    int committed = delivery_commit(&r.delivery, &failed);
    if (committed != PLAT_OK) {
        report_commit_failure(r, committed, failed);
        return fail(r, RCV_NO_CREATE);
    }
    plat_close(r.packet);
    r.packet = nullptr;
    // A run log that cannot be written fails the run, and a failed run
    // leaves the packet file for the next one: find out before it goes.
    if (plat_flush(r.log) != PLAT_OK)
        return close_log(r, RCV_NO_LOG);
    // The packet file is consumed: the inbound processor keeps appending to
    // the same file, so leaving it would deliver every earlier file again.
    PlatIdentity now_id;
    bool replaced = have_packet_id && plat_identity(r.packet_name, &now_id) &&
                    !plat_same_identity(packet_id, now_id);
    int removed = replaced ? PLAT_OK : plat_remove(r.packet_name); // replaced: gone already
    if (removed != PLAT_OK) {
        // Every file is delivered, but the next call would deliver them all
        // again over whatever arrives later: the sysop must see to it.
        plat_printf(r.log, "Couldn't remove %s: %s !  Terminating !\n\n", r.packet_name,
                    plat_strerror(removed));
        return close_log(r, RCV_NO_PACKET);
    }
    plat_printf(r.log, "** Done ! **\n\n");
    return close_log(r, RCV_OK);
}

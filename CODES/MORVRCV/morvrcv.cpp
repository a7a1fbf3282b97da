// The receiver's run: started by the network software's inbound processor
// with an arrived packet file and "." followed by the network number, it
// writes every carried file into the inbound directory.
//
// Every byte of the packet file ends up in one of three places: in a
// delivered file, in the set-aside file (damage, and packets that can never
// be delivered), or still in the packet file, which is kept whole for the
// next call when the host failed (a full disk, an I/O error) and removed
// once everything in it is delivered or set aside.
#include "morvrcv.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "delivery.h"
#include "framing.h"
#include "guard.h"
#include "logtext.h"
#include "morvnet.h"
#include "platform.h"
#include "setaside.h"
#include "temparea.h"

namespace {

const char LOG_FILE[] = "morvrcv.log";

// How long a run waits for another program (a second receiver) to let go
// of the packet file before it leaves it for the next call.
enum { PACKET_LOCK_WAIT_MS = 30000, LOCK_POLL_MS = 100 };

// State of one run, filled step by step.
struct Receiver {
    PlatFile *log = nullptr;
    const char *packet_name = nullptr; // first argument, exactly as passed
    PlatFile *packet = nullptr;
    char MORVPATH[DIR_FIELD] = {0};
    Delivery delivery;
    Guard guard;
    SetAside aside;
    TempArea inbound_area;  // temporary files in the inbound directory
    TempArea packet_area;   // and beside the packet file, when that is elsewhere
};

bool is_one_of(const char *arg, std::initializer_list<const char *> forms)
{
    for (const char *f : forms)
        if (std::strcmp(arg, f) == 0)
            return true;
    return false;
}

void print_usage()
{
    std::printf("Usage: morvrcv PACKETFILE .N\n"
                "Unpacks a packet file of the league game (minor type 59) into the game's\n"
                "inbound directory (line 1 of morvsnd.cfg). N is the network number counted\n"
                "from 0, its record in data/networks.dat. The network software's inbound\n"
                "processor starts it from the BBS main directory, through eprogs.net; run\n"
                "by hand, start it there too. See morvrcv(8) and the README.\n");
}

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
        plat_printf(r.log, "Couldn't create %s !  Terminating !\n",
                    log_safe(failed).c_str());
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
        if (status == RCV_OK || status == RCV_DAMAGED) // what was set aside is named there
            status = RCV_NO_LOG;
    }
    return status;
}

// The packet file stays for the next call: what was set aside from it this
// run is still in it, so the set-aside file goes again.
void keep_packet_file(Receiver &r)
{
    if (r.aside.path.empty())
        return;
    std::string shown = r.aside.path;
    int st = setaside_discard(r.aside);
    if (st == PLAT_OK)
        plat_printf(r.log, "Removed %s again: %s is kept whole\n", shown.c_str(), r.packet_name);
    else
        plat_printf(r.log, "Couldn't remove %s: %s (its bytes are still in %s)\n", shown.c_str(),
                    plat_strerror(st), r.packet_name);
}

// Ends the run after a failure that keeps the packet file: delivers what
// whole packets carried so far, then closes the files that are open.
int fail(Receiver &r, int status)
{
    const char *failed = nullptr;
    int committed = delivery_commit(&r.delivery, &failed);
    if (committed != PLAT_OK)
        report_commit_failure(r, committed, failed);
    keep_packet_file(r);
    temparea_end(r.inbound_area);
    temparea_end(r.packet_area);
    if (r.packet)
        plat_close(r.packet);
    r.packet = nullptr;
    plat_printf(r.log, "\n");
    return close_log(r, status);
}

int read_failed(Receiver &r, int status)
{
    plat_printf(r.log, "Couldn't read %s: %s !  Terminating !\n", r.packet_name,
                plat_strerror(status));
    return RCV_NO_PACKET;
}

// Keeps the bytes [pos, pos + n) of the packet file in the set-aside file.
// RCV_OK, or a failing result when they could not be kept.
int set_aside(Receiver &r, PacketSource &src, int64_t pos, int64_t n)
{
    int st = setaside_add(r.aside, src, pos, n);
    if (st != PLAT_OK) {
        plat_printf(r.log, "Couldn't set aside %" PRId64 " bytes of %s from offset %" PRId64
                           " in %s: %s !  Terminating !\n",
                    n, r.packet_name, pos, r.aside.path.empty() ? "a file of its own" : r.aside.path.c_str(),
                    plat_strerror(st));
        return RCV_NO_CREATE;
    }
    plat_printf(r.log, "Set aside %" PRId64 " bytes of %s from offset %" PRId64 " in %s\n", n,
                r.packet_name, pos, r.aside.path.c_str());
    return RCV_OK;
}

// Writes the payload of the sound packet `f` under the name it carries, or
// sets the packet aside when that name can never be taken. RCV_OK to go on
// with the next packet, or a failing run result (the host failed).
int deliver(Receiver &r, PacketSource &src, const Frame &f)
{
    char name[13];
    bool usable = bare_name_of(f.record.fn, name) != 0;
    char morvpath[DIR_FIELD + 16];
    std::snprintf(morvpath, sizeof morvpath, "%s%s", r.MORVPATH, name);
    std::string shown = log_safe(morvpath);
    plat_printf(r.log, "Received %s\n", log_safe(name).c_str());

    Refusal refusal = usable ? Refusal::None : Refusal::NamesNoFile;
    if (usable) {
        int st = guard_check(r.guard, name, morvpath, &refusal);
        if (st != PLAT_OK) {
            plat_printf(r.log, "Couldn't create %s: %s !  Terminating !\n", shown.c_str(),
                        plat_strerror(st));
            return RCV_NO_CREATE;
        }
    }
    if (refusal != Refusal::None) {
        plat_printf(r.log, "Couldn't create %s: %s - packet set aside !\n", shown.c_str(),
                    refusal_text(refusal));
        return set_aside(r, src, f.pos, f.end - f.pos);
    }

    PlatFile *out;
    char temp[40];
    if (delivery_create(&r.delivery, &out, temp, sizeof temp) != PLAT_OK) {
        plat_printf(r.log, "Couldn't create %s !  Terminating !\n", shown.c_str());
        return RCV_NO_CREATE;
    }
    PlatCopy c = src.copy_to(out, f.pos + PACKET_RECORDS, f.record.size);
    int closed = plat_close(out);
    int write_error = c.write_error != PLAT_OK ? c.write_error : closed;
    if (c.read_error == PLAT_OK && write_error == PLAT_OK) {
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
        plat_printf(r.log, "Couldn't write %s: %s - not delivered !  Terminating !\n",
                    shown.c_str(), plat_strerror(write_error));
        return RCV_NO_CREATE;
    }
    plat_printf(r.log, "Couldn't read %s: %s - %s not delivered !  Terminating !\n",
                r.packet_name, plat_strerror(c.read_error), log_safe(name).c_str());
    return RCV_NO_PACKET;
}

// Says what is wrong with the packet file at the frame `f`.
void describe_damage(Receiver &r, const Frame &f, int64_t size)
{
    char name[13];
    bare_name_of(f.record.fn, name);
    std::string shown = log_safe(name);
    switch (f.state) {
    case FrameState::NoHeader:
        plat_printf(r.log, "%s ends inside a packet header, %" PRId64 " bytes missing !\n",
                    r.packet_name, NET_HEADER_SIZE - (size - f.pos));
        break;
    case FrameState::NoRecord:
        plat_printf(r.log, "%s ends inside a file record, %" PRId64 " bytes missing !\n",
                    r.packet_name, PACKET_RECORDS - (size - f.pos));
        break;
    case FrameState::Inconsistent:
        plat_printf(r.log,
                    "Packet of %s is damaged: size %" PRId32 " does not match length %" PRIu32
                    " - not delivered !\n",
                    shown.c_str(), f.record.size, f.wwiv.length);
        break;
    case FrameState::CutShort:
        plat_printf(r.log,
                    "Packet of %s is cut short: %" PRId64 " of %" PRId32
                    " bytes missing - not delivered !\n",
                    shown.c_str(), f.end - size, f.record.size);
        break;
    case FrameState::Unlinked:
        plat_printf(r.log, "Packet of %s is not followed by a packet - not delivered !\n",
                    shown.c_str());
        break;
    case FrameState::Sound:
    case FrameState::ReadError:
        break;
    }
}

// Reads the packet file from `pos` to its end. RCV_OK when every byte of it
// is delivered or set aside, or a failing result that keeps the packet file.
int packet_loop(Receiver &r, PacketSource &src, int64_t pos)
{
    while (pos < src.size()) {
        Frame f = inspect_frame(src, pos);
        if (f.state == FrameState::ReadError)
            return read_failed(r, f.error);
        if (f.state != FrameState::NoHeader)
            plat_printf(r.log, "Packet to %u@%u, from %u@%u, %" PRIu32 " bytes\n", f.wwiv.touser,
                        f.wwiv.tosys, f.wwiv.fromuser, f.wwiv.fromsys, f.wwiv.length);
        if (f.state == FrameState::Sound) {
            int s = deliver(r, src, f);
            if (s != RCV_OK)
                return s;
            pos = f.end;
            continue;
        }
        describe_damage(r, f, src.size());
        int64_t next = resync(src, pos + 1);
        if (next < 0)
            return read_failed(r, static_cast<int>(next));
        int s = set_aside(r, src, pos, next - pos);
        if (s != RCV_OK)
            return s;
        pos = next;
    }
    return RCV_OK;
}

// Opens the packet file and takes its lock, as the network software locks
// the files it writes, so that nothing is appended to it while it is read,
// and no second receiver reads it at the same time. RCV_OK with r.packet
// open and locked; RCV_OK with r.packet null when another run consumed the
// file while this one waited for it; or a failing result, logged.
int open_packet_file(Receiver &r)
{
    int waited = 0;
    for (;;) {
        PlatFile *f;
        if (plat_open(r.packet_name, PM_READ_BIN, &f) != PLAT_OK) {
            if (waited > 0)
                return RCV_OK; // gone with the run it waited for
            plat_printf(r.log, "Couldn't read %s !  Terminating !\n\n", r.packet_name);
            return RCV_NO_PACKET;
        }
        int st = plat_try_lock(f);
        if (st != PLAT_OK && st != PLAT_EBUSY) {
            // A file system without locks: read it all the same.
            plat_printf(r.log, "Couldn't lock %s: %s - read without a lock\n", r.packet_name,
                        plat_strerror(st));
            r.packet = f;
            return RCV_OK;
        }
        if (st == PLAT_OK) {
            // The name may have gone to another file while this run waited.
            PlatIdentity held, named;
            bool linked = false;
            if (plat_file_identity(f, &held, &linked) == PLAT_OK && linked &&
                plat_identity(r.packet_name, &named) && plat_same_identity(held, named)) {
                r.packet = f;
                return RCV_OK;
            }
            plat_close(f);
            continue;
        }
        plat_close(f);
        if (waited >= PACKET_LOCK_WAIT_MS) {
            plat_printf(r.log, "%s is locked by another program: left for the next call !  "
                               "Terminating !\n\n",
                        r.packet_name);
            return RCV_NO_PACKET;
        }
        if (waited == 0) {
            plat_printf(r.log, "Waiting for another program to let go of %s\n", r.packet_name);
            plat_flush(r.log); // for whoever watches the log meanwhile
        }
        plat_sleep_ms(LOCK_POLL_MS);
        waited += LOCK_POLL_MS;
    }
}

// Removes the packet file once everything in it is delivered or set aside:
// the inbound processor keeps appending to the same file, so leaving it
// would deliver every earlier file again. Only the ordinary file that was
// read is removed. RCV_OK, or the failing result when it stays.
int consume_packet_file(Receiver &r, const PlatIdentity *read_id)
{
    PlatKind kind;
    bool read_only = false;
    int st = plat_kind(r.packet_name, &kind, &read_only);
    if (st == PLAT_OK && kind != PK_FILE) {
        plat_printf(r.log, "%s is not an ordinary file: not removed !  Terminating !\n",
                    r.packet_name);
        return RCV_NO_PACKET;
    }
    PlatIdentity now_id;
    if (st == PLAT_OK && read_id && plat_identity(r.packet_name, &now_id) &&
        !plat_same_identity(*read_id, now_id)) {
        // Another file has taken the name since: it was not read, so it stays.
        plat_printf(r.log, "%s was replaced during the run: the new one is left\n",
                    r.packet_name);
        return RCV_OK;
    }
    int removed = st == PLAT_OK ? plat_remove(r.packet_name) : st;
    if (removed == PLAT_ENOENT)
        return RCV_OK;
    if (removed != PLAT_OK) {
        // Every file is delivered, but the next call would deliver them all
        // again over whatever arrives later: the sysop must see to it.
        plat_printf(r.log, "Couldn't remove %s: %s !  Terminating !\n", r.packet_name,
                    plat_strerror(removed));
        return RCV_NO_PACKET;
    }
    return RCV_OK;
}

} // namespace

int morvrcv_run(int argc, char **argv)
{
    if (argc == 2 && is_one_of(argv[1], {"--help", "-h", "-?", "/?"})) {
        print_usage();
        return RCV_OK;
    }
    if (argc == 2 && is_one_of(argv[1], {"--version", "-V"})) {
        std::printf("morvrcv %s\n", MORV_VERSION);
        return RCV_OK;
    }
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

    char why[CFG_WHY];
    int cfg = read_receiver_config(r.MORVPATH, why);
    if (cfg == CFG_REFUSED) {
        // A line that cannot be meant would unpack into the wrong directory.
        plat_printf(r.log, "morvsnd.cfg refused: %s !  Terminating !\n\n", why);
        int st = close_log(r, RCV_NO_CONFIG);
        std::printf("morvsnd.cfg refused: %s !\n", why);
        return st;
    }
    if (cfg != CFG_READ) {
        plat_printf(r.log, "morvsnd.cfg not found.  Terminating...\n\n");
        int st = close_log(r, RCV_NO_CONFIG);
        std::printf("morvsnd.cfg not found.  Terminating...\n");
        return st;
    }
    temparea_begin(r.inbound_area, r.MORVPATH);
    delivery_begin(&r.delivery, r.MORVPATH, &r.inbound_area);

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

    int opened = open_packet_file(r);
    if (opened != RCV_OK)
        return close_log(r, opened);
    if (!r.packet) {
        plat_printf(r.log, "%s was unpacked by another run meanwhile: nothing left to do\n",
                    r.packet_name);
        plat_printf(r.log, "** Done ! **\n\n");
        return close_log(r, RCV_OK);
    }
    int64_t size = plat_size(r.packet);
    if (size < 0)
        return fail(r, read_failed(r, static_cast<int>(size)));
    PlatIdentity packet_id;
    bool have_packet_id = plat_identity(r.packet_name, &packet_id) != 0;
    guard_begin(r.guard, r.MORVPATH, r.packet_name);
    std::string packet_dir = dir_prefix_of(r.packet_name);
    bool one_dir = r.guard.packet_dir.known && r.guard.inbound.known &&
                   plat_same_identity(r.guard.packet_dir.id, r.guard.inbound.id);
    temparea_begin(r.packet_area, packet_dir.c_str());
    setaside_begin(r.aside, r.packet_name, one_dir ? &r.inbound_area : &r.packet_area);
    int stale = temparea_clean(r.inbound_area);
    if (!one_dir)
        stale += temparea_clean(r.packet_area);
    if (stale > 0)
        plat_printf(r.log, "Removed %d unfinished file(s) left by an interrupted run\n", stale);

    // The lock keeps the network software from appending meanwhile; a
    // writer that takes no lock may have, and what it added is read too.
    int64_t pos = 0;
    for (;;) {
        FileSource src(r.packet, size);
        int s = packet_loop(r, src, pos);
        if (s != RCV_OK)
            return fail(r, s);
        pos = size;
        int64_t now = plat_size(r.packet);
        if (now < 0)
            return fail(r, read_failed(r, static_cast<int>(now)));
        if (now == size)
            break;
        if (now < size) {
            plat_printf(r.log, "%s was cut short during the run: left for the next call !  "
                               "Terminating !\n",
                        r.packet_name);
            return fail(r, RCV_NO_PACKET);
        }
        plat_printf(r.log, "%" PRId64 " bytes were added to %s during the run\n", now - size,
                    r.packet_name);
        size = now;
    }
    const char *failed = nullptr;
    int committed = delivery_commit(&r.delivery, &failed);
    if (committed != PLAT_OK) {
        report_commit_failure(r, committed, failed);
        return fail(r, RCV_NO_CREATE);
    }
    int kept = setaside_finish(r.aside);
    if (kept != PLAT_OK) {
        plat_printf(r.log, "Couldn't make %s safe on disk: %s !  Terminating !\n",
                    r.aside.path.c_str(), plat_strerror(kept));
        return fail(r, RCV_NO_CREATE);
    }
    temparea_end(r.inbound_area);
    temparea_end(r.packet_area);
    // A run log that cannot be written fails the run, and a failed run
    // leaves the packet file for the next one: find out before it goes.
    if (plat_flush(r.log) != PLAT_OK) {
        keep_packet_file(r);
        plat_close(r.packet);
        r.packet = nullptr;
        return close_log(r, RCV_NO_LOG);
    }
    // Removed under its lock, then let go.
    int consumed = consume_packet_file(r, have_packet_id ? &packet_id : nullptr);
    plat_close(r.packet);
    r.packet = nullptr;
    if (consumed != RCV_OK) {
        keep_packet_file(r);
        plat_printf(r.log, "\n");
        return close_log(r, consumed);
    }
    if (r.aside.stretches > 0) {
        plat_printf(r.log, "** Done, %d set aside in %s ! **\n\n", r.aside.stretches,
                    r.aside.path.c_str());
        return close_log(r, RCV_DAMAGED);
    }
    plat_printf(r.log, "** Done ! **\n\n");
    return close_log(r, RCV_OK);
}

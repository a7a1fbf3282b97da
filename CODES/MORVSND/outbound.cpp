#include "MORVSND/outbound.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "MORVSND/morvsnd.h"
#include "common/framing.h"
#include "common/le.h"
#include "common/setaside_name.h"

namespace {

// The network software deletes a busy file older than a day as stale.
const int64_t STALE_BUSY_SECONDS = 24 * 60 * 60;

uint32_t fnv1a(const unsigned char *p, size_t n)
{
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < n; ++i)
        h = (h ^ p[i]) * 16777619u;
    return h;
}

std::string in_dir(const Sender &s, int16_t net, const char *name)
{
    return dos::Fs::join(s.NETPATH[net - 1], name);
}

// Whether the network software's outbound processor is at work in the
// directory of network `net`: its busy file is there, and not stale.
bool network_busy(Sender &s, int16_t net)
{
    dos::Stamp busy;
    if (!s.fs.stamp(in_dir(s, net, BUSY_FILE), &busy).ok())
        return false;
    return s.fs.host().now() - busy.mtime_ns / 1000000000 < STALE_BUSY_SECONDS;
}

// The record is never written or read through anything but an ordinary
// file of that name: a link there is left as it is, and said so.
host::Status record_refused(Sender &s, const std::string &path, const host::Status &st)
{
    if (st.error == host::Error::NotFile) {
        std::string line = path + ": not an ordinary file - left as it is\n";
        s.tell_both(line);
    }
    return st;
}

// Reads morvsnd.rec of network `net`. ok with *whole telling whether a
// whole record is in *r (none when there is no file), or the host's
// status: then what a stopped run left is not known.
host::Status read_record(Sender &s, int16_t net, send_record *r, bool *whole)
{
    *whole = false;
    dos::File *f;
    std::string path = in_dir(s, net, RECORD_FILE);
    host::Status st = s.fs.open_own(path, dos::Mode::ReadBin, &f);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return record_refused(s, path, st);
    unsigned char raw[SEND_RECORD_SIZE];
    size_t got = 0;
    st = f->read(raw, sizeof raw, &got);
    dos::File::close(f);
    if (!st.ok())
        return st;
    *whole = got == SEND_RECORD_SIZE && decode_send_record(raw, *r);
    return host::Status{};
}

// Writes the record in place: 36 bytes in one write, never emptied first,
// so that a power cut leaves the old record or the new one (a torn one
// fails its check and cuts nothing).
host::Status write_record(Sender &s, int16_t net, const host::Identity &file, int64_t length)
{
    send_record r;
    std::memcpy(r.magic, "MVSR", 4);
    r.version = 1;
    r.reserved = 0;
    r.file_a = file.a;
    r.file_b = file.b;
    r.length = length;
    unsigned char raw[SEND_RECORD_SIZE];
    encode_send_record(r, raw);
    std::string path = in_dir(s, net, RECORD_FILE);
    dos::Entry there;
    bool existed = s.fs.find_any(path, &there).ok();
    dos::File *f;
    host::Status st = s.fs.open_own(path, dos::Mode::UpdateBin, &f);
    if (!st.ok())
        return record_refused(s, path, st);
    st = f->seek(0);
    if (st.ok())
        st = f->write(raw, sizeof raw);
    if (st.ok())
        st = f->sync();
    host::Status closed = dos::File::close(f);
    if (st.ok())
        st = closed;
    // A record that is new must itself survive a power cut.
    if (st.ok() && !existed)
        st = s.fs.sync_dir(s.NETPATH[net - 1]);
    return st;
}

// What a walk of the packet file, as a receiver walks it, finds wrong in it.
struct Breakage {
    // Where the first damage begins, or a packet whose `length` is damaged
    // (the network software frames by it): -1 when its packets run whole
    // to its end.
    int64_t at = -1;
    // Its whole packets: those that a recovery can send again.
    int whole = 0;
};

// The file's breakage; none (at -1) with *error when a read failed.
Breakage broken_at(dos::File *pkt, host::Status *error)
{
    Breakage b;
    int64_t size = 0;
    *error = pkt->size(&size);
    if (!error->ok())
        return b;
    FileSource src(pkt, size);
    PacketWalker walker(src);
    Step step;
    while (error->ok() && walker.next(&step)) {
        if (step.packet) {
            ++b.whole;
        } else {
            *error = scan_stretch(src, step.pos, step.end, [&b](const FoundPacket &p) {
                b.whole += p.whole ? 1 : 0;
                return host::Status{};
            });
        }
        if (b.at < 0 && (!step.packet || step.frame.by_size))
            b.at = step.pos;
    }
    if (error->ok())
        *error = walker.error();
    if (!error->ok())
        b.at = -1;
    return b;
}

// Whether this run itself recorded the file `id`: what it appended is
// whole, and no record of its own is a stopped run's.
bool recorded_in_run(const Sender &s, const host::Identity &id)
{
    for (const NetOut &n : s.nets)
        if (n.recorded && n.file == id)
            return true;
    return false;
}

// The first use of a network's packet file in a run: a run that was stopped
// while it appended is undone exactly; a file broken otherwise is moved
// aside whole. *moved when it was (the file is then to be opened again).
host::Status repair(Sender &s, int16_t net, const std::string &path, dos::File *pkt,
                    const host::Identity &id, bool *moved)
{
    *moved = false;
    send_record r;
    bool whole = false;
    host::Status read = read_record(s, net, &r, &whole);
    if (!read.ok())
        return read;
    if (whole && r.file_a == id.a && r.file_b == id.b && !recorded_in_run(s, id)) {
        int64_t size = 0;
        host::Status st = pkt->size(&size);
        if (!st.ok())
            return st;
        if (size > r.length) {
            st = pkt->truncate(r.length);
            if (!st.ok())
                return st;
            s.log.printf("Cut %s back to %" PRId64 " bytes: %" PRId64
                         " bytes of a packet that a stopped run had begun\n",
                         path.c_str(), r.length, size - r.length);
        }
    }
    host::Status error;
    Breakage b = broken_at(pkt, &error);
    if (!error.ok())
        return error;
    if (b.at < 0)
        return host::Status{};
    std::string aside;
    host::Status st = take_setaside_name(s.fs, s.NETPATH[net - 1], &aside);
    if (st.ok())
        st = s.fs.rename_open(pkt, path, aside); // held, so that no one takes it meanwhile
    if (!st.ok())
        return st;
    // On the console too: its packets wait for the sysop.
    std::string line = path + " is damaged at offset " + std::to_string(b.at) +
                       ": moved aside whole to " + aside + ", and a fresh " PACKET_FILE
                       " started; ";
    if (b.whole > 0)
        line += std::to_string(b.whole) + " whole packet(s) in it not sent: morvutil recover " +
                aside + " --net " + std::to_string(net) + "\n";
    else
        line += "no whole packet in it (morvutil dump " + aside + ")\n";
    s.tell_both(line);
    ++s.moved_aside;
    *moved = true;
    return host::Status{};
}

// A packet left torn at n.torn_at in the open file `f` is cut off before
// anything is appended (a failure the host may have got over).
host::Status cut_torn(Sender &s, NetOut &n, const std::string &path, dos::File *f,
                      const host::Identity &id)
{
    if (n.torn_at < 0 || id != n.file)
        return host::Status{};
    host::Status st = f->truncate(n.torn_at);
    if (!st.ok())
        return st;
    s.log.printf("Cut %s back to %" PRId64 " bytes: the packet not sent\n", path.c_str(),
                 n.torn_at);
    n.torn_at = -1;
    return host::Status{};
}

} // namespace

void encode_send_record(send_record &r, unsigned char out[SEND_RECORD_SIZE])
{
    std::memcpy(out, r.magic, 4);
    le::put16(out + 4, r.version);
    le::put16(out + 6, r.reserved);
    le::put64(out + 8, r.file_a);
    le::put64(out + 16, r.file_b);
    le::put64(out + 24, static_cast<uint64_t>(r.length));
    r.check = fnv1a(out, 32);
    le::put32(out + 32, r.check);
}

bool decode_send_record(const unsigned char in[SEND_RECORD_SIZE], send_record &r)
{
    std::memcpy(r.magic, in, 4);
    r.version = le::get16(in + 4);
    r.reserved = le::get16(in + 6);
    r.file_a = le::get64(in + 8);
    r.file_b = le::get64(in + 16);
    r.length = static_cast<int64_t>(le::get64(in + 24));
    r.check = le::get32(in + 32);
    return std::memcmp(r.magic, "MVSR", 4) == 0 && r.version == 1 && r.length >= 0 &&
           r.check == fnv1a(in, 32);
}

host::Status outbound_owner(Sender &s, int16_t net, int16_t *owner)
{
    NetOut &n = s.nets[net - 1];
    *owner = n.owner ? n.owner : net;
    if (n.owner)
        return host::Status{};
    host::Status st = s.fs.dir_identity(s.NETPATH[net - 1], &n.dir);
    if (st.not_found())
        return host::Status{}; // no directory, so no packet file to share
    if (!st.ok())
        return st;
    n.dir_known = true;
    for (int16_t m = 1; m < net; ++m) {
        NetOut &other = s.nets[m - 1];
        if (s.NETPATH[m - 1].empty())
            continue;
        if (!other.dir_known) {
            st = s.fs.dir_identity(s.NETPATH[m - 1], &other.dir);
            if (st.not_found())
                continue;
            if (!st.ok())
                return st;
            other.dir_known = true;
        }
        if (other.dir == n.dir) {
            *owner = m;
            break;
        }
    }
    n.owner = *owner;
    return host::Status{};
}

Outcome outbound_open(Sender &s, int16_t net, const std::string &path, dos::File **pkt,
                      int64_t *size, host::Status *error)
{
    NetOut &n = s.nets[net - 1];
    if (n.held) {
        *pkt = n.held;
        *size = n.held_size;
        n.held = nullptr;
        return Outcome::Ready;
    }
    // Waiting again for each packet would hold up the run (and the next
    // runs, which find it running) by the wait times the packets queued.
    if (n.busy) {
        ++n.busy_kept;
        return Outcome::StillBusy;
    }
    int waited = 0;
    bool said = false;
    for (;; waited += OUTBOUND_POLL_MS) {
        // The network software is kept out by the share modes of the open
        // where the host has them (Windows: Busy while it has the file
        // open), and by the lock where it locks (POSIX).
        dos::File *f = nullptr;
        host::Status st = s.fs.open_own(path, dos::Mode::AppendBinExclusive, &f);
        if (!st.ok() && st.error != host::Error::Busy) {
            *error = st;
            return Outcome::Failed;
        }
        if (st.ok())
            st = f->lock();
        bool locked = st.ok();
        if (!st.ok() && st.error != host::Error::Busy) {
            dos::File::close(f);
            *error = st;
            return Outcome::Failed;
        }
        host::Identity held, named;
        bool linked = false;
        // Taken away while this run waited: the name has a new file, or none.
        bool gone = locked && (!f->identity(&held, &linked).ok() || !linked ||
                               !s.fs.identity(path, &named).ok() || held != named);
        if (locked && !gone && !network_busy(s, net)) {
            st = cut_torn(s, n, path, f, held);
            if (st.ok() && !n.checked) {
                bool moved = false;
                st = repair(s, net, path, f, held, &moved);
                if (st.ok() && moved) {
                    dos::File::close(f);
                    continue;
                }
                n.checked = st.ok();
            }
            if (st.ok())
                st = f->size(size);
            if (!st.ok()) {
                dos::File::close(f);
                *error = st;
                return Outcome::Failed;
            }
            n.open_id = held;
            *pkt = f;
            return Outcome::Ready;
        }
        if (f)
            dos::File::close(f);
        if (waited >= OUTBOUND_WAIT_MS) {
            n.busy = true;
            return Outcome::Busy;
        }
        if (gone)
            continue;
        if (!said) {
            s.log.printf("Waiting for the network software to let go of %s\n", path.c_str());
            s.log.flush();
            said = true;
        }
        s.fs.host().sleep_ms(OUTBOUND_POLL_MS);
    }
}

host::Status outbound_record(Sender &s, int16_t net, int64_t before)
{
    NetOut &n = s.nets[net - 1];
    if (n.recorded && n.file == n.open_id)
        return host::Status{};
    host::Status st = write_record(s, net, n.open_id, before);
    if (!st.ok())
        return st;
    n.recorded = true;
    n.file = n.open_id;
    return host::Status{};
}

bool outbound_still_named(Sender &s, int16_t net, const std::string &path)
{
    host::Identity named;
    return s.fs.identity(path, &named).ok() && named == s.nets[net - 1].open_id;
}

void outbound_torn(Sender &s, int16_t net, dos::File *pkt, int64_t before)
{
    NetOut &n = s.nets[net - 1];
    bool linked = false;
    if (pkt->identity(&n.file, &linked).ok())
        n.torn_at = before;
}

host::Status outbound_settle(Sender &s)
{
    host::Status status;
    for (int16_t net = 1; net <= NET_COUNT; ++net) {
        NetOut &n = s.nets[net - 1];
        if (!n.recorded)
            continue;
        // The file the record names, if the network software has not taken
        // it meanwhile; what it holds now is whole and durable.
        std::string path = in_dir(s, net, PACKET_FILE);
        dos::File *f;
        host::Status st = s.fs.open(path, dos::Mode::ReadBin, &f);
        host::Identity id;
        bool linked = false;
        int64_t size = -1;
        if (st.ok()) {
            if (f->identity(&id, &linked).ok() && id == n.file && !f->size(&size).ok())
                size = -1;
            dos::File::close(f);
        }
        // A torn packet at the end is no part of what may stay.
        if (size >= 0 && n.torn_at >= 0 && n.torn_at < size)
            size = n.torn_at;
        if (size >= 0) {
            st = write_record(s, net, n.file, size);
        } else {
            // Taken: nothing of it can need cutting back, and a record that
            // named it must not come back after a power cut.
            n.recorded = false;
            st = s.fs.remove(in_dir(s, net, RECORD_FILE));
            st = st.ok() ? s.fs.sync_dir(s.NETPATH[net - 1]) : st.not_found() ? host::Status{} : st;
        }
        if (!st.ok() && status.ok())
            status = st;
    }
    return status;
}

host::Status outbound_keep(Sender &s, int16_t net, dos::File *pkt, int64_t bytes,
                           int64_t size)
{
    NetOut &n = s.nets[net - 1];
    n.held_bytes += bytes;
    ++n.held_packets;
    if (n.held_bytes < HOLD_BYTES && n.held_packets < HOLD_PACKETS) {
        n.held = pkt;
        n.held_size = size;
        return host::Status{};
    }
    bool many = n.held_packets > 1;
    n.held_bytes = 0;
    n.held_packets = 0;
    host::Status closed = dos::File::close(pkt);
    if (!closed.ok() && many && s.hold_failed.ok())
        s.hold_failed = closed;
    return closed;
}

host::Status outbound_let_go(Sender &s)
{
    host::Status status = s.hold_failed;
    s.hold_failed = host::Status{};
    for (NetOut &n : s.nets) {
        if (!n.held)
            continue;
        host::Status closed = dos::File::close(n.held);
        n.held = nullptr;
        n.held_bytes = 0;
        n.held_packets = 0;
        if (!closed.ok() && status.ok())
            status = closed;
    }
    return status;
}

void outbound_end(Sender &s)
{
    outbound_let_go(s);
    for (int16_t net = 1; net <= NET_COUNT; ++net) {
        NetOut &n = s.nets[net - 1];
        // Every packet up to the file's end is whole, unless one stayed
        // torn: then the record stays, and the next run cuts it off.
        if (!n.recorded || n.torn_at >= 0)
            continue;
        s.fs.remove(in_dir(s, net, RECORD_FILE));
        n.recorded = false;
    }
    for (int16_t net = 1; net <= NET_COUNT; ++net) {
        const NetOut &n = s.nets[net - 1];
        if (n.busy_kept == 0)
            continue;
        std::string line = std::to_string(n.busy_kept) + " more packet(s) for " +
                           in_dir(s, net, PACKET_FILE) +
                           " not sent: the network software kept it busy !\n";
        s.tell_both(line);
    }
}

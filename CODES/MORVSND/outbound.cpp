#include "outbound.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "morvsnd.h"
#include "setaside_name.h"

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

void put_le(unsigned char *p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

uint64_t get_le(const unsigned char *p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

std::string in_dir(const Sender &s, int16_t net, const char *name)
{
    return std::string(s.NETPATH[net - 1]) + name;
}

// Whether the network software's outbound processor is at work in the
// directory of network `net`: its busy file is there, and not stale.
bool network_busy(const Sender &s, int16_t net)
{
    PlatStamp busy;
    if (!plat_stamp(in_dir(s, net, BUSY_FILE).c_str(), &busy))
        return false;
    return plat_now() - busy.mtime_ns / 1000000000 < STALE_BUSY_SECONDS;
}

// Reads morvsnd.rec of network `net`. PLAT_OK with *whole telling whether
// a whole record is in *r (none when there is no file), or the host's
// status: then what a stopped run left is not known.
int read_record(const Sender &s, int16_t net, send_record *r, bool *whole)
{
    *whole = false;
    PlatFile *f;
    int st = plat_open(in_dir(s, net, RECORD_FILE).c_str(), PM_READ_BIN, &f);
    if (st == PLAT_ENOENT)
        return PLAT_OK;
    if (st != PLAT_OK)
        return st;
    unsigned char raw[SEND_RECORD_SIZE];
    long got = plat_read(f, raw, sizeof raw);
    int error = got < 0 ? static_cast<int>(got) : plat_error(f);
    plat_close(f);
    if (error != PLAT_OK)
        return error;
    *whole = got == SEND_RECORD_SIZE && decode_send_record(raw, *r);
    return PLAT_OK;
}

int write_record(const Sender &s, int16_t net, const PlatIdentity &file, int64_t length)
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
    PlatEntry there;
    bool existed = plat_find_any(path.c_str(), &there, nullptr, 0) != 0;
    PlatFile *f;
    int st = plat_open(path.c_str(), PM_WRITE_BIN, &f);
    if (st != PLAT_OK)
        return st;
    st = plat_write(f, raw, sizeof raw);
    if (st == PLAT_OK)
        st = plat_sync(f);
    int closed = plat_close(f);
    if (st == PLAT_OK)
        st = closed;
    // A record that is new must itself survive a power cut.
    if (st == PLAT_OK && !existed)
        st = plat_sync_dir(s.NETPATH[net - 1]);
    return st;
}

// Where the packets of the file end, walked by their records, when they
// run whole to its end: -1 then. Otherwise the offset where they break.
// A read error gives PLAT_E* status in *error and -1.
int64_t broken_at(PlatFile *pkt, int *error)
{
    int64_t size = plat_size(pkt);
    if (size < 0) {
        *error = static_cast<int>(size);
        return -1;
    }
    int64_t pos = 0;
    while (pos < size) {
        unsigned char raw[NET_HEADER_SIZE + MORVPKT_SIZE];
        int st = plat_seek(pkt, pos);
        long got = st == PLAT_OK ? plat_read(pkt, raw, sizeof raw) : st;
        if (got < 0) {
            *error = static_cast<int>(got);
            return -1;
        }
        if (got < static_cast<long>(sizeof raw))
            return pos;
        net_header_rec h;
        morvpkt p;
        decode_net_header(raw, h);
        decode_morvpkt(raw + NET_HEADER_SIZE, p);
        int64_t end = pos + NET_HEADER_SIZE + h.length;
        if (p.size < 0 || static_cast<int64_t>(p.size) + MORVPKT_SIZE != h.length || end > size)
            return pos;
        pos = end;
    }
    return -1;
}

// The first use of a network's packet file in a run: a run that was stopped
// while it appended is undone exactly; a file broken otherwise is moved
// aside whole. *moved when it was (the file is then to be opened again).
int repair(Sender &s, int16_t net, const char *path, PlatFile *pkt, const PlatIdentity &id,
           bool *moved)
{
    *moved = false;
    send_record r;
    bool whole = false;
    int read = read_record(s, net, &r, &whole);
    if (read != PLAT_OK)
        return read;
    if (whole && r.file_a == id.a && r.file_b == id.b) {
        int64_t size = plat_size(pkt);
        if (size < 0)
            return static_cast<int>(size);
        if (size > r.length) {
            int st = plat_truncate(pkt, r.length);
            if (st != PLAT_OK)
                return st;
            plat_printf(s.log,
                        "Cut %s back to %" PRId64 " bytes: %" PRId64
                        " bytes of a packet that a stopped run had begun\n",
                        path, r.length, size - r.length);
        }
    }
    int error = PLAT_OK;
    int64_t at = broken_at(pkt, &error);
    if (error != PLAT_OK)
        return error;
    if (at < 0)
        return PLAT_OK;
    std::string aside;
    int st = take_setaside_name(s.NETPATH[net - 1], &aside);
    if (st == PLAT_OK)
        st = plat_rename(path, aside.c_str());
    if (st != PLAT_OK)
        return st;
    plat_printf(s.log,
                "%s is damaged at offset %" PRId64 ": moved aside whole to %s, and a fresh %s "
                "started\n",
                path, at, aside.c_str(), PACKET_FILE);
    *moved = true;
    return PLAT_OK;
}

} // namespace

void encode_send_record(const send_record &r, unsigned char out[SEND_RECORD_SIZE])
{
    std::memcpy(out, r.magic, 4);
    put_le(out + 4, r.version, 2);
    put_le(out + 6, r.reserved, 2);
    put_le(out + 8, r.file_a, 8);
    put_le(out + 16, r.file_b, 8);
    put_le(out + 24, static_cast<uint64_t>(r.length), 8);
    put_le(out + 32, fnv1a(out, 32), 4);
}

bool decode_send_record(const unsigned char in[SEND_RECORD_SIZE], send_record &r)
{
    std::memcpy(r.magic, in, 4);
    r.version = static_cast<uint16_t>(get_le(in + 4, 2));
    r.reserved = static_cast<uint16_t>(get_le(in + 6, 2));
    r.file_a = get_le(in + 8, 8);
    r.file_b = get_le(in + 16, 8);
    r.length = static_cast<int64_t>(get_le(in + 24, 8));
    r.check = static_cast<uint32_t>(get_le(in + 32, 4));
    return std::memcmp(r.magic, "MVSR", 4) == 0 && r.version == 1 && r.length >= 0 &&
           r.check == fnv1a(in, 32);
}

// A packet left torn at n.torn_at in the open file `f` is cut off before
// anything is appended (a failure the host may have got over).
int cut_torn(Sender &s, NetOut &n, const char *path, PlatFile *f, const PlatIdentity &id)
{
    if (n.torn_at < 0 || !plat_same_identity(id, n.file))
        return PLAT_OK;
    int st = plat_truncate(f, n.torn_at);
    if (st != PLAT_OK)
        return st;
    plat_printf(s.log, "Cut %s back to %" PRId64 " bytes: the packet not sent\n", path, n.torn_at);
    n.torn_at = -1;
    return PLAT_OK;
}

Outcome outbound_open(Sender &s, int16_t net, const char *path, PlatFile **pkt, int *error)
{
    NetOut &n = s.nets[net - 1];
    int waited = 0;
    bool said = false;
    for (;; waited += OUTBOUND_POLL_MS) {
        PlatFile *f;
        int st = plat_open(path, PM_APPEND_BIN, &f);
        if (st != PLAT_OK) {
            *error = st;
            return Outcome::Failed;
        }
        st = plat_try_lock(f);
        bool locked = st == PLAT_OK;
        if (st != PLAT_OK && st != PLAT_EBUSY) {
            plat_close(f);
            *error = st;
            return Outcome::Failed;
        }
        PlatIdentity held, named;
        bool linked = false;
        // Taken away while this run waited: the name has a new file, or none.
        bool gone = locked && (plat_file_identity(f, &held, &linked) != PLAT_OK || !linked ||
                               !plat_identity(path, &named) || !plat_same_identity(held, named));
        if (locked && !gone && !network_busy(s, net)) {
            st = cut_torn(s, n, path, f, held);
            if (st != PLAT_OK) {
                plat_close(f);
                *error = st;
                return Outcome::Failed;
            }
            if (!n.checked) {
                bool moved = false;
                st = repair(s, net, path, f, held, &moved);
                if (st != PLAT_OK) {
                    plat_close(f);
                    *error = st;
                    return Outcome::Failed;
                }
                if (moved) {
                    plat_close(f);
                    continue;
                }
                n.checked = true;
            }
            *pkt = f;
            return Outcome::Ready;
        }
        plat_close(f);
        if (waited >= OUTBOUND_WAIT_MS)
            return Outcome::Busy;
        if (gone)
            continue;
        if (!said) {
            plat_printf(s.log, "Waiting for the network software to let go of %s\n", path);
            plat_flush(s.log);
            said = true;
        }
        plat_sleep_ms(OUTBOUND_POLL_MS);
    }
}

int outbound_record(Sender &s, int16_t net, PlatFile *pkt, int64_t before)
{
    NetOut &n = s.nets[net - 1];
    PlatIdentity id;
    bool linked = false;
    int st = plat_file_identity(pkt, &id, &linked);
    if (st != PLAT_OK)
        return st;
    if (n.recorded && plat_same_identity(n.file, id))
        return PLAT_OK;
    st = write_record(s, net, id, before);
    if (st != PLAT_OK)
        return st;
    n.recorded = true;
    n.file = id;
    return PLAT_OK;
}

bool outbound_still_named(PlatFile *pkt, const char *path)
{
    PlatIdentity held, named;
    bool linked = false;
    return plat_file_identity(pkt, &held, &linked) == PLAT_OK && linked &&
           plat_identity(path, &named) && plat_same_identity(held, named);
}

void outbound_torn(Sender &s, int16_t net, PlatFile *pkt, int64_t before)
{
    NetOut &n = s.nets[net - 1];
    bool linked = false;
    if (plat_file_identity(pkt, &n.file, &linked) == PLAT_OK)
        n.torn_at = before;
}

int outbound_settle(Sender &s)
{
    int status = PLAT_OK;
    for (int16_t net = 1; net <= NET_COUNT; ++net) {
        NetOut &n = s.nets[net - 1];
        if (!n.recorded)
            continue;
        // The file the record names, if the network software has not taken
        // it meanwhile; what it holds now is whole and durable.
        std::string path = in_dir(s, net, PACKET_FILE);
        PlatFile *f;
        int st = plat_open(path.c_str(), PM_READ_BIN, &f);
        PlatIdentity id;
        bool linked = false;
        int64_t size = -1;
        if (st == PLAT_OK) {
            if (plat_file_identity(f, &id, &linked) == PLAT_OK && plat_same_identity(id, n.file))
                size = plat_size(f);
            plat_close(f);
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
            st = plat_remove(in_dir(s, net, RECORD_FILE).c_str());
            st = st == PLAT_OK ? plat_sync_dir(s.NETPATH[net - 1]) : st == PLAT_ENOENT ? PLAT_OK : st;
        }
        if (st != PLAT_OK && status == PLAT_OK)
            status = st;
    }
    return status;
}

void outbound_end(Sender &s)
{
    for (int16_t net = 1; net <= NET_COUNT; ++net) {
        NetOut &n = s.nets[net - 1];
        // Every packet up to the file's end is whole, unless one stayed
        // torn: then the record stays, and the next run cuts it off.
        if (!n.recorded || n.torn_at >= 0)
            continue;
        plat_remove(in_dir(s, net, RECORD_FILE).c_str());
        n.recorded = false;
    }
}

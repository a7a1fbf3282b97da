// The packet writer: one packet (header, file record, the file's bytes)
// appended to p59.net in the directory of the network that carries it.
// A packet is appended whole or not at all.
#include "morvsnd.h"
#include "outbound.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace {

// Both to the console and to the run log, console first.
void tell_both(Sender &s, const char *line)
{
    std::printf("%s", line);
    plat_printf(s.log, "%s", line);
}

// The same, for a failure of the host (a file that cannot be opened, read
// or written): the run goes on, but does not end as a success.
void host_failure(Sender &s, const char *line)
{
    tell_both(s, line);
    ++s.host_errors;
}

void fill_records(const Sender &s, int16_t dest, const PlatEntry &file, net_header_rec &wwiv,
                  morvpkt &header)
{
    std::memset(&wwiv, 0, sizeof wwiv);
    std::memset(&header, 0, sizeof header);
    wwiv.tosys = static_cast<uint16_t>(dest);
    wwiv.fromsys = static_cast<uint16_t>(s.bar.orgNode);
    wwiv.touser = 1;
    wwiv.fromuser = 1;
    wwiv.main_type = MORV_MAIN_TYPE;
    wwiv.minor_type = MORV_MINOR_TYPE;
    wwiv.list_len = 0;
    wwiv.method = 0;
    wwiv.daten = static_cast<uint32_t>(plat_now());
    wwiv.length = static_cast<uint32_t>(file.size + MORVPKT_SIZE);
    std::memcpy(header.fn, file.name, std::strlen(file.name));
    header.size = static_cast<int32_t>(file.size);
}

// Cuts the packet file back to `before`, taking back a packet that was not
// written whole, while its lock is still held. When even that fails, the
// torn packet stays, and nothing is appended behind it: the next open of
// the file, or the next run, cuts it off first. Returns PLAT_OK when the
// file is cut back.
int take_back(Sender &s, PlatFile *pkt, const char *mailname, int64_t before, int16_t net)
{
    int cut = plat_truncate(pkt, before);
    if (cut == PLAT_OK)
        return PLAT_OK;
    plat_printf(s.log, "Unable to cut %s back to %" PRId64 " bytes: %s\n", mailname, before,
                plat_strerror(cut));
    outbound_torn(s, net, pkt, before);
    return cut;
}

// True when the carried file is no longer the version looked up: the packet
// may then hold parts of two versions. Both the open file (written to in
// place) and the name (another file renamed over it) are asked.
bool changed_since(const PlatStamp &looked_up, PlatFile *in, const char *ofile)
{
    PlatStamp open_now, named_now;
    return plat_stamp_open(in, &open_now) != PLAT_OK || !plat_same_stamp(open_now, looked_up) ||
           !plat_stamp(ofile, &named_now) || !plat_same_stamp(named_now, looked_up);
}

// Writes the packet behind what the file held. A failure cuts the file back
// to `before`, and so does a carried file that changed while it was copied:
// the game is rewriting it, and the next run sends what it then holds.
// Returns OUT_WRITTEN or the failing status, having reported it.
int append_packet(Sender &s, PlatFile *pkt, PlatFile *in, const char *mailname,
                  const char *ofile, const PlatStamp &looked_up, const net_header_rec &wwiv,
                  const morvpkt &header, int64_t before, int16_t net)
{
    unsigned char raw_header[NET_HEADER_SIZE], raw_pkt[MORVPKT_SIZE];
    encode_net_header(wwiv, raw_header);
    encode_morvpkt(header, raw_pkt);
    int st = plat_write(pkt, raw_header, sizeof raw_header);
    if (st == PLAT_OK)
        st = plat_write(pkt, raw_pkt, sizeof raw_pkt);
    PlatCopy c = {0, PLAT_OK, PLAT_OK};
    if (st == PLAT_OK) {
        c = plat_copy(in, pkt, header.size);
        st = c.write_error;
    }
    if (st == PLAT_OK && c.read_error == PLAT_OK && c.copied == header.size)
        st = plat_flush(pkt);
    if (st == PLAT_OK && c.read_error == PLAT_OK && changed_since(looked_up, in, ofile)) {
        // The game's timing, not a fault of the host: said in the log only.
        plat_printf(s.log, "%s changed while it was being sent - packet taken back\n", ofile);
        // A packet that stays could carry parts of two versions: the host failed.
        if (take_back(s, pkt, mailname, before, net) != PLAT_OK)
            ++s.host_errors;
        return OUT_CHANGED;
    }
    if (st == PLAT_OK && c.read_error == PLAT_OK && c.copied == header.size)
        return OUT_WRITTEN;

    char line[400];
    int result;
    if (st != PLAT_OK) {
        std::snprintf(line, sizeof line, "Unable to write %s: %s - packet not sent !\n", mailname,
                      plat_strerror(st));
        result = OUT_NO_PACKET;
    } else if (c.read_error != PLAT_OK) {
        std::snprintf(line, sizeof line, "Unable to read %s: %s - packet not sent !\n", ofile,
                      plat_strerror(c.read_error));
        result = OUT_NO_ROUTE;
    } else {
        std::snprintf(line, sizeof line,
                      "%s gave %" PRId64 " of %" PRId32 " bytes - packet not sent !\n", ofile,
                      c.copied, header.size);
        result = OUT_NO_ROUTE;
    }
    host_failure(s, line);
    take_back(s, pkt, mailname, before, net);
    return result;
}

} // namespace

int morvout(Sender &s, int16_t dest, int16_t net, const char *ofile)
{
    char line[400];
    if (net < 1 || net > NET_COUNT || s.NETPATH[net - 1][0] == '\0') {
        std::snprintf(line, sizeof line, "Network #%d not defined !\n", net);
        tell_both(s, line);
        return OUT_NO_NETWORK;
    }
    char mailname[DIR_FIELD + 16];
    std::snprintf(mailname, sizeof mailname, "%s%s", s.NETPATH[net - 1], CALLOUT_FILE);
    PlatEntry found;
    if (!plat_find(mailname, &found)) {
        int16_t alias_dest = dest, alias_net = net;
        if (!findalias(s, alias_dest, alias_net)) {
            plat_printf(s.log, "No alias found for %d/%d - contact your league person\n", net,
                        dest);
            return OUT_NO_ROUTE;
        }
        dest = alias_dest;
        net = alias_net;
    }

    PlatEntry file;
    char long_name[256];
    if (unresolvable_drive(ofile)) {
        plat_printf(s.log, "Couldn't find %s: this host has no drive %c: !\n", ofile, ofile[0]);
        return OUT_NOT_FOUND;
    }
    if (!plat_find_any(ofile, &file, long_name, sizeof long_name)) {
        plat_printf(s.log, "Couldn't find %s !\n", ofile);
        return OUT_NOT_FOUND;
    }
    if (file.name[0] == '\0') {
        plat_printf(s.log, "Can't send %s: %s is not a DOS 8.3 file name !\n", ofile, long_name);
        return OUT_NOT_CARRIED;
    }
    if (file.size > INT32_MAX - MORVPKT_SIZE) {
        plat_printf(s.log, "Can't send %s: %" PRId64 " bytes is more than a packet carries !\n",
                    ofile, file.size);
        return OUT_NOT_CARRIED;
    }

    std::snprintf(mailname, sizeof mailname, "%s%s", s.NETPATH[net - 1], PACKET_FILE);
    net_header_rec wwiv;
    morvpkt header;
    fill_records(s, dest, file, wwiv, header);

    PlatFile *in = nullptr;
    int result = OUT_NO_PACKET;
    // Once more when the network software took the file away while the
    // packet was written (it then went unread, with the file).
    for (int attempt = 0; attempt < 2; ++attempt) {
        PlatFile *pkt;
        int error = PLAT_OK;
        Outcome got = outbound_open(s, net, mailname, &pkt, &error);
        if (got == Outcome::Busy) {
            std::snprintf(line, sizeof line,
                          "The network software keeps %s busy - packet not sent !\n", mailname);
            host_failure(s, line);
            result = OUT_NO_PACKET;
            break;
        }
        int64_t before = got == Outcome::Ready ? plat_size(pkt) : error;
        if (before < 0) {
            std::snprintf(line, sizeof line, "Unable to open %s !\n", mailname);
            host_failure(s, line);
            if (got == Outcome::Ready)
                plat_close(pkt);
            result = OUT_NO_PACKET;
            break;
        }
        int st = outbound_record(s, net, pkt, before);
        if (st != PLAT_OK) {
            std::snprintf(line, sizeof line, "Unable to record %s in %s%s: %s - packet not sent !\n",
                          mailname, s.NETPATH[net - 1], RECORD_FILE, plat_strerror(st));
            host_failure(s, line);
            plat_close(pkt);
            result = OUT_NO_PACKET;
            break;
        }
        if (!in && plat_open(ofile, PM_READ_BIN, &in) != PLAT_OK) {
            in = nullptr;
            std::snprintf(line, sizeof line, "Unable to open %s !\n", ofile);
            host_failure(s, line);
            plat_close(pkt);
            result = OUT_NO_ROUTE;
            break;
        }
        if (attempt > 0 && plat_seek(in, 0) != PLAT_OK) {
            plat_close(pkt);
            break;
        }
        result = append_packet(s, pkt, in, mailname, ofile, file.stamp, wwiv, header, before, net);
        bool named = outbound_still_named(pkt, mailname);
        int closed = plat_close(pkt); // lets go of the lock
        if (result == OUT_WRITTEN && closed != PLAT_OK) {
            // Everything was flushed before; a close that still fails leaves the
            // packet in doubt, so it is taken back.
            std::snprintf(line, sizeof line, "Unable to write %s: %s - packet not sent !\n",
                          mailname, plat_strerror(closed));
            host_failure(s, line);
            if (outbound_open(s, net, mailname, &pkt, &error) == Outcome::Ready) {
                take_back(s, pkt, mailname, before, net);
                plat_close(pkt);
            }
            result = OUT_NO_PACKET;
            break;
        }
        if (result != OUT_WRITTEN || named)
            break;
        plat_printf(s.log, "%s was taken away while the packet was written - written again\n",
                    mailname);
        result = OUT_NO_PACKET;
    }
    if (in)
        plat_close(in);
    if (result != OUT_WRITTEN)
        return result;
    s.dirty_nets |= 1u << (net - 1);
    s.carried = file.stamp;
    std::printf("mailname = %s\n", mailname);
    plat_printf(s.log, "Wrote to %s, %" PRIu32 " bytes\n", mailname,
                static_cast<uint32_t>(NET_HEADER_SIZE + MORVPKT_SIZE + header.size));
    return OUT_WRITTEN;
}

int sync_packets(Sender &s)
{
    int status = PLAT_OK;
    for (int n = 1; n <= NET_COUNT; ++n) {
        if (!(s.dirty_nets & (1u << (n - 1))))
            continue;
        int st = plat_sync_dir(s.NETPATH[n - 1]);
        if (st != PLAT_OK && status == PLAT_OK)
            status = st;
    }
    s.dirty_nets = 0;
    return status;
}

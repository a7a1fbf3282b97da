// The packet writer: one packet (header, file record, the file's bytes)
// appended to p59.net in the directory of the network that carries it.
// A packet is appended whole or not at all.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "MORVSND/morvsnd.h"
#include "MORVSND/outbound.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

// To the console and the run log, for a failure of the host (a file that cannot be opened, read
// or written): the run goes on, but does not end as a success.
void host_failure(Sender &s, const std::string &line)
{
    s.tell_both(line);
    ++s.host_errors;
    s.why = "its packet was not written (said above)";
}

// The same for a line that names the failure without its reason: the
// host's reason follows on a line of its own.
void host_failure(Sender &s, const std::string &line, const host::Status &st)
{
    host_failure(s, line);
    s.tell_both(s.reason(st));
}

void fill_records(const Sender &s, int16_t dest, const dos::Entry &file, net_header_rec &wwiv,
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
    wwiv.daten = static_cast<uint32_t>(s.fs.host().now());
    wwiv.length = static_cast<uint32_t>(file.size + MORVPKT_SIZE);
    std::memcpy(header.fn, file.name.data(), file.name.size());
    header.size = static_cast<int32_t>(file.size);
}

// Cuts the packet file back to `before`, taking back a packet that was not
// written whole, while its lock is still held. When even that fails, the
// torn packet stays, and nothing is appended behind it: the next open of
// the file, or the next run, cuts it off first. True when it is cut back.
bool take_back(Sender &s, dos::File *pkt, const std::string &mailname, int64_t before,
               int16_t net)
{
    host::Status cut = pkt->truncate(before);
    if (cut.ok())
        return true;
    s.log.printf("Unable to cut %s back to %" PRId64 " bytes: %s\n", mailname.c_str(), before,
                 s.text(cut).c_str());
    outbound_torn(s, net, pkt, before);
    return false;
}

// Whether the carried file is still the version looked up (*same); when it
// is not, the packet may hold parts of two versions. Both the open file
// (written to in place) and the name (another file renamed over it, or the
// file removed) are asked. An error when the host could not tell.
host::Status still_as_looked_up(Sender &s, const dos::Stamp &looked_up, dos::File *in,
                                const std::string &path, bool *same)
{
    *same = false;
    dos::Stamp open_now, named_now;
    host::Status st = in->stamp(&open_now);
    if (!st.ok())
        return st;
    st = s.fs.stamp(path, &named_now);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return st;
    *same = open_now == looked_up && named_now == looked_up;
    return st;
}

// What one packet is made of, and where it goes.
struct Packet {
    const char *ofile;    // as the header gives it, for the messages
    std::string path;     // as it is opened
    std::string mailname;
    int16_t net;
    dos::Stamp looked_up; // the carried file's version at its lookup
    net_header_rec wwiv;
    morvpkt header;
};

// Writes the packet behind what the file held. A failure cuts the file back
// to `before`, and so does a carried file that changed while it was copied:
// the game is rewriting it, and the next run sends what it then holds.
// Returns Written or the failing result, having reported it.
Sent append_packet(Sender &s, const Packet &p, dos::File *pkt, dos::File *in, int64_t before)
{
    unsigned char raw_header[NET_HEADER_SIZE], raw_pkt[MORVPKT_SIZE];
    encode_net_header(p.wwiv, raw_header);
    encode_morvpkt(p.header, raw_pkt);
    host::Status st = pkt->write(raw_header, sizeof raw_header);
    if (st.ok())
        st = pkt->write(raw_pkt, sizeof raw_pkt);
    dos::File::Copy c;
    if (st.ok()) {
        c = in->copy_to(pkt, p.header.size);
        st = c.write_error;
    }
    bool whole = c.read_error.ok() && c.copied == p.header.size;
    if (st.ok() && whole)
        st = pkt->flush();
    host::Status looked = host::Status{};
    if (st.ok() && c.read_error.ok()) {
        bool same = false;
        looked = still_as_looked_up(s, p.looked_up, in, p.path, &same);
        if (looked.ok() && !same) {
            // The game's timing, not a fault of the host: said in the log only.
            s.log.printf("%s changed while it was being sent - packet taken back\n", p.ofile);
            s.why = std::string(p.ofile) + " changed while it was being sent";
            // A packet that stays could carry parts of two versions: the host failed.
            if (!take_back(s, pkt, p.mailname, before, p.net))
                ++s.host_errors;
            return Sent::Changed;
        }
    }
    if (st.ok() && whole && looked.ok())
        return Sent::Written;

    std::string line;
    Sent result;
    if (!st.ok()) {
        line = "Unable to write " + p.mailname + ": " + s.text(st) + " - packet not sent !\n";
        result = Sent::NoPacket;
    } else if (!c.read_error.ok()) {
        line = std::string("Unable to read ") + p.ofile + ": " + s.text(c.read_error) +
               " - packet not sent !\n";
        result = Sent::NoRoute;
    } else if (!looked.ok()) {
        line = std::string("Unable to look up ") + p.ofile + ": " + s.text(looked) +
               " - packet not sent !\n";
        result = Sent::NoPacket;
    } else {
        line = std::string(p.ofile) + " gave " + std::to_string(c.copied) + " of " +
               std::to_string(p.header.size) + " bytes - packet not sent !\n";
        result = Sent::NoRoute;
    }
    host_failure(s, line);
    take_back(s, pkt, p.mailname, before, p.net);
    return result;
}

// Writes the packet into the network's packet file: once more when the
// network software took the file away while it was written (it then went
// unread, with the file).
Sent write_packet(Sender &s, const Packet &p)
{
    dos::File *in = nullptr;
    Sent result = Sent::NoPacket;
    for (int attempt = 0; attempt < 2; ++attempt) {
        dos::File *pkt;
        host::Status error;
        int64_t before = 0;
        Outcome got = outbound_open(s, p.net, p.mailname, &pkt, &before, &error);
        if (got == Outcome::Busy) {
            host_failure(s, "The network software keeps " + p.mailname +
                                " busy - packet not sent !\n");
            s.why = "the network software keeps " + p.mailname + " busy";
            break;
        }
        if (got == Outcome::StillBusy) {
            ++s.host_errors; // counted at the run's end, in one line
            s.why = "the network software keeps " + p.mailname + " busy";
            break;
        }
        if (got != Outcome::Ready) {
            host_failure(s, "Unable to open " + p.mailname + " !\n", error);
            break;
        }
        host::Status st = outbound_record(s, p.net, before);
        if (!st.ok()) {
            host_failure(s, "Unable to record " + p.mailname + " in " + s.NETPATH[p.net - 1] +
                                RECORD_FILE + ": " + s.text(st) + " - packet not sent !\n");
            dos::File::close(pkt);
            break;
        }
        host::Status opened;
        if (!in && !(opened = s.fs.open(p.path, dos::Mode::ReadBin, &in)).ok()) {
            in = nullptr;
            host_failure(s, std::string("Unable to open ") + p.ofile + " !\n", opened);
            dos::File::close(pkt);
            result = Sent::NoRoute;
            break;
        }
        if (attempt > 0 && !in->seek(0).ok()) {
            dos::File::close(pkt);
            break;
        }
        result = append_packet(s, p, pkt, in, before);
        bool named = outbound_still_named(s, p.net, p.mailname);
        const int64_t bytes = NET_HEADER_SIZE + MORVPKT_SIZE + p.header.size;
        if (result == Sent::Written) {
            // Durable before its header goes; a new file's name too.
            s.packets.file(pkt->path());
            if (before == 0)
                s.packets.dir(s.NETPATH[p.net - 1]);
        }
        // Kept for the next packet, or closed, which lets go of the lock.
        host::Status closed =
            result == Sent::Written && named
                ? outbound_keep(s, p.net, pkt, bytes, before + bytes)
                : dos::File::close(pkt);
        if (result == Sent::Written && !closed.ok()) {
            // Everything was flushed before; a close that still fails leaves
            // the packet in doubt, so it is taken back.
            host_failure(s, "Unable to write " + p.mailname + ": " + s.text(closed) +
                                " - packet not sent !\n");
            int64_t size = 0;
            if (outbound_open(s, p.net, p.mailname, &pkt, &size, &error) == Outcome::Ready) {
                take_back(s, pkt, p.mailname, before, p.net);
                dos::File::close(pkt);
            }
            result = Sent::NoPacket;
            break;
        }
        if (result != Sent::Written || named)
            break;
        s.log.printf("%s was taken away while the packet was written - written again\n",
                     p.mailname.c_str());
        result = Sent::NoPacket;
    }
    if (in)
        dos::File::close(in);
    return result;
}

} // namespace

Sent morvout(Sender &s, int16_t dest, int16_t net, const char *ofile)
{
    if (net < 1 || net > NET_COUNT || s.NETPATH[net - 1].empty()) {
        s.tell_both("Network #" + std::to_string(net) + " not defined !\n");
        s.why = "network " + std::to_string(net) + " has no directory in morvsnd.cfg";
        return Sent::NoNetwork;
    }
    std::string callout = dos::Fs::join(s.NETPATH[net - 1], CALLOUT_FILE);
    dos::Entry found;
    host::Status connected = s.fs.find(callout, &found);
    if (!connected.ok() && !connected.not_found()) {
        // Not "not connected": the route cannot be told, so nothing goes.
        host_failure(s, "Unable to look up " + callout + ": " + s.text(connected) +
                            " - packet not sent !\n");
        return Sent::NoPacket;
    }
    if (connected.not_found()) {
        int16_t alias_dest = dest, alias_net = net;
        Alias alias = findalias(s, alias_dest, alias_net);
        if (alias == Alias::Failed)
            return Sent::NoPacket;
        if (alias == Alias::None) {
            s.log.printf("No alias found for %d/%d - contact your league person\n", net, dest);
            return Sent::NoRoute;
        }
        dest = alias_dest;
        net = alias_net;
    }

    Subject named;
    host::Status looked;
    switch (look_up_subject(s.fs, ofile, &named, &looked)) {
    case Named::NoDrive:
        s.log.printf("Couldn't find %s: this host has no drive %c: !\n", ofile, named.path[0]);
        s.why = std::string(ofile) + " names drive " + named.path[0] + ":, which this host has not";
        return Sent::NotFound;
    case Named::NoFile:
        // A name some system of the league cannot hold names no file on any:
        // missing, and not looked up, as a host could take it for a device.
    case Named::Missing:
        s.log.printf("Couldn't find %s !\n", ofile);
        s.why = std::string("the file it names, ") + ofile + ", is not there";
        return Sent::NotFound;
    case Named::Failed:
        // Not "not found": the file may well be there.
        host_failure(s, std::string("Unable to look up ") + ofile + ": " + s.text(looked) +
                            " - packet not sent !\n");
        return Sent::NoPacket;
    case Named::File:
        break;
    }
    const dos::Entry &file = named.file;
    if (file.name.empty()) {
        s.log.printf("Can't send %s: %s is not a DOS 8.3 file name !\n", ofile,
                     file.host_name.c_str());
        s.why = file.host_name + " is not a DOS 8.3 file name";
        return Sent::NotCarried;
    }
    if (file.size > INT32_MAX - MORVPKT_SIZE) {
        s.log.printf("Can't send %s: %" PRId64 " bytes is more than a packet carries !\n", ofile,
                     file.size);
        s.why = std::string(ofile) + " is larger than a packet carries";
        return Sent::NotCarried;
    }

    // Another network's line may name this directory too: the packet goes
    // to their one packet file, as its owner keeps it.
    int16_t owner = net;
    host::Status shared = outbound_owner(s, net, &owner);
    if (!shared.ok()) {
        host_failure(s, "Unable to look up " + s.NETPATH[net - 1] + ": " + s.text(shared) +
                            " - packet not sent !\n");
        return Sent::NoPacket;
    }

    Packet p;
    p.ofile = ofile;
    p.path = named.path;
    p.mailname = dos::Fs::join(s.NETPATH[net - 1], PACKET_FILE);
    p.net = owner;
    p.looked_up = file.stamp;
    fill_records(s, dest, file, p.wwiv, p.header);
    Sent result = write_packet(s, p);
    if (result != Sent::Written)
        return result;
    s.dirty_nets |= 1u << (owner - 1);
    s.carried = file.stamp;
    s.progress("mailname = " + p.mailname + "\n");
    s.log.printf("Wrote to %s, %" PRIu32 " bytes\n", p.mailname.c_str(),
                 static_cast<uint32_t>(NET_HEADER_SIZE + MORVPKT_SIZE + p.header.size));
    return Sent::Written;
}

host::Status sync_packets(Sender &s)
{
    s.dirty_nets = 0;
    return s.packets.commit(s.fs);
}

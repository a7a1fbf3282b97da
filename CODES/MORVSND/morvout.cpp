// The packet writer: one packet (packet header, file record, the file's
// bytes) appended to p59.net in the directory of the network that carries
// it. A packet is appended whole or not at all.
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "MORVSND/morvsnd.h"
#include "common/checksum.h"
#include "common/crc32.h"
#include "common/packet_file.h"
#include "common/routing.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

const char SAID_ABOVE[] = "its packet was not written (said above)";

// A payload up to this size is read whole before its packet is written: its
// file record then goes out sealed, in one write with the payload. A larger
// one is copied behind a record whose checksum is written in place once the
// copy is whole (the memory stays bounded, and the bytes are read once).
constexpr int64_t READ_WHOLE = 64 * 1024;

// The two records in front of a packet's bytes.
struct Records {
    net_header_rec packet_header;
    morvpkt file_record;
};

// The packet header and the file record of a packet from system `from`
// to system `dest`, carrying `file`, made at `now`.
Records fill_records(int16_t from, int16_t dest, const dos::Entry &file, int64_t now)
{
    Records r;
    std::memset(&r.packet_header, 0, sizeof r.packet_header);
    std::memset(&r.file_record, 0, sizeof r.file_record);
    net_header_rec &h = r.packet_header;
    h.tosys = static_cast<uint16_t>(dest);
    h.fromsys = static_cast<uint16_t>(from);
    h.touser = 1;
    h.fromuser = 1;
    h.main_type = MORV_MAIN_TYPE;
    h.minor_type = MORV_MINOR_TYPE;
    h.list_len = 0;
    h.method = 0;
    h.daten = static_cast<uint32_t>(now);
    h.length = static_cast<uint32_t>(file.size + MORVPKT_SIZE);
    std::memcpy(r.file_record.fn, file.name.data(), file.name.size());
    r.file_record.size = static_cast<int32_t>(file.size);
    return r;
}

// What one packet is made of, and where it goes.
struct Packet {
    const char *subject;     // the carried file as the message header names it
    std::string path;        // the carried file as it is opened
    std::string packet_path; // the packet file, as its owner network's line spells it
    PacketFile *packet_file; // the packet file of the network's directory
    dos::Stamp looked_up;    // the carried file's version at its lookup
    Records records;
    int64_t bytes() const { return NET_HEADER_SIZE + MORVPKT_SIZE + records.file_record.size; }
};

// How one attempt at writing a packet went.
enum class Attempt {
    Written,
    Failed // said, and the packet taken back
};

// Writes one packet, and learns what the header's run needs of it.
class Writer {
  public:
    Writer(Sender &s, const Packet &p) : s_(s), p_(p) {}
    // Writes the packet.
    bool write() { return attempt() == Attempt::Written; }
    const std::string &why() const { return why_; }
    // The host failed (or kept the packet file busy) on the way.
    bool host_failed() const { return host_failed_; }

  private:
    Attempt attempt();
    Attempt open(PacketFile::Append *pkt);
    Attempt finish(PacketFile::Append &pkt, bool written);
    bool append(PacketFile::Append &pkt);
    host::Status write_read_whole(dos::File *out, morvpkt *record, dos::File::Copy *c);
    host::Status write_copied(PacketFile::Append &pkt, morvpkt *record, dos::File::Copy *c);
    host::Status write_records(dos::File *out, const morvpkt &record);
    bool append_failed(PacketFile::Append &pkt, const host::Status &write, const dos::File::Copy &c,
                       const host::Status &looked);
    host::Status still_as_looked_up(bool *same);
    bool take_back(PacketFile::Append &pkt, int64_t to);
    void host_failure(const std::string &line);
    void host_failure(const std::string &line, const host::Status &st);

    Sender &s_;
    const Packet &p_;
    std::unique_ptr<dos::File> in_; // the carried file, only read
    std::string why_;
    bool host_failed_ = false;
};

// To the console and the run log, for a failure of the host (a file that
// cannot be opened, read or written): the run goes on, but does not end as
// a success.
void Writer::host_failure(const std::string &line)
{
    s_.tell_both(line);
    host_failed_ = true;
    why_ = SAID_ABOVE;
}

// The same for a line that names the failure without its reason: the
// host's reason follows on a line of its own.
void Writer::host_failure(const std::string &line, const host::Status &st)
{
    host_failure(line);
    s_.tell_both(s_.reason(st));
}

// Cuts the packet file back to `to`, taking back a packet that was not
// written whole, while its lock is still held. True when it is cut back.
bool Writer::take_back(PacketFile::Append &pkt, int64_t to)
{
    host::Status cut = pkt.cut_back(to);
    if (cut.ok())
        return true;
    s_.log.printf("Unable to cut %s back to %" PRId64 " bytes: %s\n", p_.packet_path.c_str(), to,
                  s_.text(cut).c_str());
    return false;
}

Attempt Writer::attempt()
{
    PacketFile::Append pkt;
    Attempt opened = open(&pkt);
    if (opened != Attempt::Written)
        return opened;
    if (!in_) {
        host::Status st = s_.fs.open(p_.path, dos::Mode::ReadBin, &in_);
        if (!st.ok()) {
            host_failure(std::string("Unable to open ") + p_.subject + " !\n", st);
            return Attempt::Failed;
        }
    }
    return finish(pkt, append(pkt));
}

// The packet file open, locked and recorded; Written for "go on".
Attempt Writer::open(PacketFile::Append *pkt)
{
    host::Status error;
    PacketFile::Opened got = p_.packet_file->open(p_.packet_path, pkt, &error);
    if (got == PacketFile::Opened::Busy) {
        host_failure("The network software keeps " + p_.packet_path +
                     " busy - packet not sent !\n");
    } else if (got == PacketFile::Opened::StillBusy) {
        host_failed_ = true; // counted at the run's end, in one line
    } else if (got == PacketFile::Opened::Failed) {
        host_failure("Unable to open " + p_.packet_path + " !\n", error);
        return Attempt::Failed;
    }
    if (got != PacketFile::Opened::Ready) {
        why_ = "the network software keeps " + p_.packet_path + " busy";
        return Attempt::Failed;
    }
    host::Status st = pkt->record();
    if (!st.ok()) {
        host_failure("Unable to record " + p_.packet_path + " in " + p_.packet_file->dir() +
                     SEND_RECORD_FILE + ": " + s_.text(st) + " - packet not sent !\n");
        return Attempt::Failed;
    }
    return Attempt::Written;
}

// After the packet was appended (`written`) or not: kept for the next
// packet, or closed, which lets go of the lock. That the name still refers
// to the file is asked as its hold ends (see PacketFile::keep), not here:
// the lock, held since it was last asked, keeps the network software out.
Attempt Writer::finish(PacketFile::Append &pkt, bool written)
{
    const int64_t before = pkt.begins_at();
    if (written) {
        // Durable before its header goes; a new file's name too.
        s_.unsynced.file(pkt.file()->path());
        if (before == 0)
            s_.unsynced.dir(p_.packet_file->dir());
    }
    host::Status closed = written ? pkt.keep(p_.bytes()) : pkt.close();
    if (written && !closed.ok()) {
        // Everything was flushed before; a close that still fails leaves
        // the packet in doubt, so it is taken back.
        host_failure("Unable to write " + p_.packet_path + ": " + s_.text(closed) +
                     " - packet not sent !\n");
        host::Status error;
        PacketFile::Append again;
        if (p_.packet_file->open(p_.packet_path, &again, &error) == PacketFile::Opened::Ready)
            (void)take_back(again, before); // said in the log when it fails
        return Attempt::Failed;
    }
    return written ? Attempt::Written : Attempt::Failed;
}

// Whether the carried file is still the version looked up (*same); when it
// is not, the packet may hold parts of two versions. Both the open file
// (written to in place) and the name (another file renamed over it, or the
// file removed) are asked. An error when the host could not tell.
host::Status Writer::still_as_looked_up(bool *same)
{
    *same = false;
    dos::Stamp open_now, named_now;
    host::Status st = in_->stamp(&open_now);
    if (!st.ok())
        return st;
    dos::Found named;
    st = s_.fs.stat(p_.path, dos::Accept::OrdinaryFile, dos::Links::Follow, &named);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return st;
    named_now = dos::stamp_of(named.info);
    *same = open_now == p_.looked_up && named_now == p_.looked_up;
    return st;
}

// Writes the packet behind what the file held. A failure cuts the file back
// to where the packet began, and so does a carried file that changed while
// it was copied: the game is rewriting it, and the next run sends what it
// then holds. True when the packet is whole; else it was said.
bool Writer::append(PacketFile::Append &pkt)
{
    dos::File *out = pkt.file();
    morvpkt record = p_.records.file_record;
    dos::File::Copy c;
    host::Status st = s_.checksum && record.size <= READ_WHOLE ? write_read_whole(out, &record, &c)
                                                               : write_copied(pkt, &record, &c);
    bool whole = c.read_error.ok() && c.copied == p_.records.file_record.size;
    if (st.ok() && whole)
        st = out->flush();
    host::Status looked;
    if (st.ok() && c.read_error.ok()) {
        bool same = false;
        looked = still_as_looked_up(&same);
        if (looked.ok() && !same) {
            // The game's timing, not a fault of the host: said in the log only.
            s_.log.printf("%s changed while it was being sent - packet taken back\n", p_.subject);
            why_ = std::string(p_.subject) + " changed while it was being sent";
            // A packet that stays could carry parts of two versions: the host failed.
            if (!take_back(pkt, pkt.begins_at()))
                host_failed_ = true;
            return false;
        }
    }
    if (st.ok() && whole && looked.ok())
        return true;
    return append_failed(pkt, st, c, looked);
}

host::Status Writer::write_records(dos::File *out, const morvpkt &record)
{
    unsigned char raw_header[NET_HEADER_SIZE], raw_record[MORVPKT_SIZE];
    encode_net_header(p_.records.packet_header, raw_header);
    encode_morvpkt(record, raw_record);
    host::Status st = out->write(raw_header, sizeof raw_header);
    return st.ok() ? out->write(raw_record, sizeof raw_record) : st;
}

// Reads the payload whole, then writes the packet, its record sealed. A
// file that gives fewer bytes than looked up leaves nothing written.
host::Status Writer::write_read_whole(dos::File *out, morvpkt *record, dos::File::Copy *c)
{
    std::string payload(static_cast<size_t>(record->size), '\0');
    size_t got = 0;
    c->read_error = in_->read(&payload[0], payload.size(), &got);
    c->copied = static_cast<int64_t>(got);
    if (!c->read_error.ok() || got < payload.size())
        return host::Status{};
    seal(record, crc32_update(checksum_begin(*record), payload.data(), got));
    c->write_error = write_records(out, *record);
    if (c->write_error.ok())
        c->write_error = out->write(payload.data(), got);
    return c->write_error;
}

// Writes the records, then copies the payload behind them. With the
// checksum, its CRC is taken as the bytes pass, and the record is sealed in
// place once the payload is whole: until then its reserved bytes are zero,
// a packet that claims nothing (a stopped run's is cut off by the next).
host::Status Writer::write_copied(PacketFile::Append &pkt, morvpkt *record, dos::File::Copy *c)
{
    dos::File *out = pkt.file();
    host::Status st = write_records(out, *record);
    if (!st.ok())
        return st;
    if (!s_.checksum) {
        *c = in_->copy_to(out, record->size);
        return c->write_error;
    }
    uint32_t crc = checksum_begin(*record);
    *c = in_->copy_to(out, record->size,
                      [&crc](const void *data, size_t n) { crc = crc32_update(crc, data, n); });
    if (!c->write_error.ok() || !c->read_error.ok() || c->copied != record->size)
        return c->write_error;
    seal(record, crc);
    return out->write_at(pkt.begins_at() + RECORDS_THROUGH_SIZE, record->resbyte, CHECKSUM_END);
}

// Says why the packet did not go, and takes it back. False.
bool Writer::append_failed(PacketFile::Append &pkt, const host::Status &write,
                           const dos::File::Copy &c, const host::Status &looked)
{
    std::string line;
    if (!write.ok())
        line = "Unable to write " + p_.packet_path + ": " + s_.text(write);
    else if (!c.read_error.ok())
        line = std::string("Unable to read ") + p_.subject + ": " + s_.text(c.read_error);
    else if (!looked.ok())
        line = std::string("Unable to look up ") + p_.subject + ": " + s_.text(looked);
    else
        line = std::string(p_.subject) + " gave " + std::to_string(c.copied) + " of " +
               std::to_string(p_.records.file_record.size) + " bytes";
    host_failure(line + " - packet not sent !\n");
    (void)take_back(pkt, pkt.begins_at()); // said in the log when it fails
    return false;
}

// A failure of the host, said, as the outcome.
SendOutcome not_written(Sender &s, const std::string &line)
{
    s.tell_both(line);
    return SendOutcome{false, {}, SAID_ABOVE, true};
}

SendOutcome not_written_why(const std::string &why)
{
    return SendOutcome{false, {}, why, false};
}

// Whether network `net` is connected, looked up at its first header of
// the run; a lookup that fails is no answer, and is asked again next time.
host::Status connected(Sender &s, int16_t net, bool *yes)
{
    Sender::Connected &known = s.connected[net - 1];
    if (known == Sender::Connected::Unknown) {
        std::string callout = dos::Fs::concat(s.net_dirs[net - 1], CALLOUT_FILE);
        dos::Found found;
        host::Status st = s.fs.stat(callout, dos::Accept::DosFile, dos::Links::Follow, &found);
        if (!st.ok() && !st.not_found())
            return st;
        known = st.ok() ? Sender::Connected::Yes : Sender::Connected::No;
    }
    *yes = known == Sender::Connected::Yes;
    return host::Status{};
}

// The network and system that take the packet: the header's, when the
// network is connected, or an alias's. False with the outcome when none.
bool route(Sender &s, int16_t *net, int16_t *dest, SendOutcome *outcome)
{
    bool direct = false;
    host::Status looked = connected(s, *net, &direct);
    if (!looked.ok()) {
        // Not "not connected": the route cannot be told, so nothing goes.
        *outcome = not_written(s, "Unable to look up " +
                                      dos::Fs::concat(s.net_dirs[*net - 1], CALLOUT_FILE) + ": " +
                                      s.text(looked) + " - packet not sent !\n");
        return false;
    }
    if (direct)
        return true;
    routing::AliasSearch alias = routing::find_alias(s.fs, s.net_dirs, s.log, *net, *dest);
    if (alias.outcome == routing::Outcome::Found) {
        *dest = alias.dest;
        *net = alias.net;
        return true;
    }
    if (alias.outcome == routing::Outcome::None)
        s.log.printf("No alias found for %d/%d - contact your league person\n", *net, *dest);
    *outcome = not_written_why(alias.why);
    outcome->host_failed = alias.host_failed();
    return false;
}

// The file that the subject names, in *named; false with the outcome when
// there is none that a packet can carry.
bool carried_file(Sender &s, const char *subject, Subject *named, SendOutcome *outcome)
{
    host::Status looked;
    switch (look_up_subject(s.fs, subject, named, &looked)) {
    case Named::NoDrive:
        s.log.printf("Couldn't find %s: this host has no drive %c: !\n", subject, named->path[0]);
        *outcome = not_written_why(std::string(subject) + " names drive " + named->path[0] +
                                   ":, which this host has not");
        return false;
    case Named::NoFile:
        // A name some system of the league cannot hold names no file on any:
        // missing, and not looked up, as a host could take it for a device.
    case Named::Missing:
        s.log.printf("Couldn't find %s !\n", subject);
        *outcome = not_written_why(std::string("the file it names, ") + subject + ", is not there");
        return false;
    case Named::Failed:
        // Not "not found": the file may well be there.
        *outcome = not_written(s, std::string("Unable to look up ") + subject + ": " +
                                      s.text(looked) + " - packet not sent !\n");
        return false;
    case Named::File:
        break;
    }
    return true;
}

// Whether a packet can carry `file`: false with the outcome when it cannot.
bool carriable(Sender &s, const char *subject, const dos::Entry &file, SendOutcome *outcome)
{
    if (file.name.empty()) {
        s.log.printf("Can't send %s: %s is not a DOS 8.3 file name !\n", subject,
                     file.host_name.c_str());
        *outcome = not_written_why(file.host_name + " is not a DOS 8.3 file name");
        return false;
    }
    if (file.size > INT32_MAX - MORVPKT_SIZE) {
        s.log.printf("Can't send %s: %" PRId64 " bytes is more than a packet carries !\n", subject,
                     file.size);
        *outcome = not_written_why(std::string(subject) + " is larger than a packet carries");
        return false;
    }
    return true;
}

} // namespace

SendOutcome morvout(Sender &s, const fidomsg &header)
{
    int16_t net = header.destNet, dest = header.destNode;
    const char *subject = header.subject;
    if (net < 1 || net > NET_COUNT || s.net_dirs[net - 1].empty()) {
        s.tell_both("Network #" + std::to_string(net) + " not defined !\n");
        return not_written_why("network " + std::to_string(net) +
                               " has no directory in morvsnd.cfg");
    }
    SendOutcome outcome;
    Subject named;
    if (!route(s, &net, &dest, &outcome) || !carried_file(s, subject, &named, &outcome) ||
        !carriable(s, subject, named.file, &outcome))
        return outcome;
    Packet p;
    // Another network's line may name this directory too: the packet goes
    // to their one packet file, as its owner keeps it.
    host::Status shared;
    p.packet_file = s.packet_files.of(net, &shared);
    if (!p.packet_file)
        return not_written(s, "Unable to look up " + s.net_dirs[net - 1] + ": " + s.text(shared) +
                                  " - packet not sent !\n");
    p.subject = subject;
    p.path = named.path;
    // One packet file, one name in the run's lines: its owner's spelling.
    p.packet_path = p.packet_file->path();
    p.looked_up = named.file.stamp;
    p.records = fill_records(header.orgNode, dest, named.file, s.fs.host().now());
    Writer writer(s, p);
    if (!writer.write()) {
        SendOutcome failed = not_written_why(writer.why());
        failed.host_failed = writer.host_failed();
        return failed;
    }
    // "mailname": the old variable's name, which sysops' scripts match.
    s.progress("mailname = " + p.packet_path + "\n");
    s.log.printf("Wrote to %s, %" PRIu32 " bytes\n", p.packet_path.c_str(),
                 static_cast<uint32_t>(p.bytes()));
    return SendOutcome{true, named.file.stamp, {}, false};
}

#include "common/packet_file.h"

#include <cinttypes>
#include <string>

#include "common/framing.h"
#include "common/setaside_name.h"

namespace {

// The network software deletes a busy file older than a day as stale.
const int64_t STALE_BUSY_SECONDS = 24 * 60 * 60;

// What a walk of a packet file, as a receiver walks it, finds wrong in it.
struct Breakage {
    // Damage begins at `at`, or a packet there has a damaged `length` (the
    // network software frames by it).
    bool damaged = false;
    int64_t at = 0;
    int whole = 0; // its whole packets: those that a recovery can send again
};

// The file's breakage in *out; an error when a read failed.
host::Status find_breakage(dos::File *pkt, Breakage *out)
{
    Breakage b;
    int64_t size = 0;
    host::Status st = pkt->size(&size);
    if (!st.ok())
        return st;
    FileSource src(pkt, size);
    // Framed as the network software frames it, which reads no checksum:
    // a packet whose checksum differs is carried all the same, and set
    // aside by the receiver at the far end.
    PacketWalker walker(src, 0, Seals::Unread);
    Step step;
    while (st.ok() && walker.next(&step)) {
        if (step.packet) {
            ++b.whole;
        } else {
            st = scan_stretch(src, step.pos, step.end, [&b](const FoundPacket &p) {
                b.whole += p.whole ? 1 : 0;
                return host::Status{};
            });
        }
        if (!b.damaged && (!step.packet || step.frame.by_size)) {
            b.damaged = true;
            b.at = step.pos;
        }
    }
    if (st.ok())
        st = walker.error();
    if (st.ok())
        *out = b;
    return st;
}

} // namespace

// ---- PacketFile ------------------------------------------------------------

std::string PacketFile::path() const
{
    return dos::Fs::concat(dir(), PACKET_FILE);
}

const std::string &PacketFile::dir() const
{
    return files_.dirs_[net_ - 1];
}

std::string PacketFile::record_path() const
{
    return dos::Fs::concat(dir(), SEND_RECORD_FILE);
}

PacketFile::Opened PacketFile::open(const std::string &path, Append *out, host::Status *error)
{
    if (held_) {
        hand_out(out, path, std::move(held_), held_id_, held_size_);
        return Opened::Ready;
    }
    // Waiting again for each packet would hold up the run (and the next
    // runs, which find it running) by the wait times the packets queued.
    if (busy_) {
        ++busy_kept_;
        return Opened::StillBusy;
    }
    bool said = false;
    for (int waited = 0;; waited += PACKET_POLL_MS) {
        Try got = try_open(path, out, error);
        if (got == Try::Ready)
            return Opened::Ready;
        if (got == Try::Failed)
            return Opened::Failed;
        if (got == Try::Moved)
            continue; // a fresh file is started at once
        if (waited >= PACKET_WAIT_MS) {
            busy_ = true;
            return Opened::Busy;
        }
        if (got == Try::Gone)
            continue;
        if (!said) {
            files_.log_.printf("Waiting for the network software to let go of %s\n", path.c_str());
            (void)files_.log_.flush(); // best effort: a log that fails says so at its close
            said = true;
        }
        files_.fs_.host().sleep_ms(PACKET_POLL_MS);
    }
}

// One try at the open and the lock. The network software is kept out by the
// share modes of the open where the host has them (Windows: Busy while it
// has the file open), and by the lock where it locks (POSIX).
PacketFile::Try PacketFile::try_open(const std::string &path, Append *out, host::Status *error)
{
    dos::Locked locked;
    host::Status st =
        files_.fs_.open_locked(path, dos::Mode::AppendBinExclusive, dos::Whose::Own, &locked);
    // The host could not tell which file the name now holds: taken, as one
    // taken away while this run waited, to be gone, and tried again.
    if (!st.ok() && locked.hold == dos::Hold::Gone)
        return Try::Gone;
    if (!st.ok()) {
        *error = st;
        return Try::Failed;
    }
    switch (locked.hold) {
    case dos::Hold::Held:
        return take_locked(path, std::move(locked.file), locked.id, out, error);
    case dos::Hold::Busy:
        return Try::Wait;
    case dos::Hold::Gone: // the name has a new file, or none
        return Try::Gone;
    case dos::Hold::Unguarded:
        // Without the lock the network software could read half a packet.
        *error = locked.lock_error;
        return Try::Failed;
    }
    return Try::Failed;
}

// The file is open, locked and still the one named: with the network
// software not at work, and repaired, it is handed out. Closed otherwise,
// as nothing was written to it (or it was moved aside whole).
PacketFile::Try PacketFile::take_locked(const std::string &path, std::unique_ptr<dos::File> f,
                                        const host::Identity &held, Append *out,
                                        host::Status *error)
{
    if (network_busy())
        return Try::Wait;
    host::Status st = cut_torn(path, f.get(), held);
    if (st.ok() && !checked_) {
        bool moved = false;
        st = repair(path, f.get(), held, &moved);
        if (st.ok() && moved)
            return Try::Moved; // moved aside whole under its new name already
        checked_ = st.ok();
    }
    int64_t size = 0;
    if (st.ok())
        st = f->size(&size);
    if (!st.ok()) {
        *error = st;
        return Try::Failed;
    }
    hand_out(out, path, std::move(f), held, size);
    return Try::Ready;
}

void PacketFile::hand_out(Append *out, const std::string &path, std::unique_ptr<dos::File> f,
                          const host::Identity &id, int64_t size)
{
    Append a;
    a.owner_ = this;
    a.path_ = path;
    a.file_ = std::move(f);
    a.id_ = id;
    a.before_ = size;
    *out = std::move(a);
}

// Whether the network software's outbound processor is at work in the
// directory: its busy file is there, and not stale.
bool PacketFile::network_busy()
{
    dos::Found busy;
    if (!files_.fs_
             .stat(dos::Fs::concat(dir(), BUSY_FILE), dos::Accept::OrdinaryFile, dos::Links::Follow,
                   &busy)
             .ok())
        return false;
    const int64_t written = dos::stamp_of(busy.info).mtime_ns / 1000000000;
    return files_.fs_.host().now() - written < STALE_BUSY_SECONDS;
}

// A packet left torn at torn_at_ in the open file `f` is cut off before
// anything is appended (a failure the host may have got over).
host::Status PacketFile::cut_torn(const std::string &path, dos::File *f, const host::Identity &id)
{
    if (torn_at_ < 0 || id != file_)
        return host::Status{};
    host::Status st = f->truncate(torn_at_);
    if (!st.ok())
        return st;
    files_.log_.printf("Cut %s back to %" PRId64 " bytes: the packet not sent\n", path.c_str(),
                       torn_at_);
    torn_at_ = -1;
    return host::Status{};
}

// The first use of the file in a run: a run that was stopped while it
// appended is undone exactly; a file broken otherwise is moved aside whole.
// *moved when it was (the file is then to be opened again).
host::Status PacketFile::repair(const std::string &path, dos::File *f, const host::Identity &id,
                                bool *moved)
{
    *moved = false;
    host::Status st = undo_stopped_run(path, f, id);
    Breakage b;
    if (st.ok())
        st = find_breakage(f, &b);
    if (!st.ok() || !b.damaged)
        return st;
    st = move_aside(path, f, b.whole, b.at);
    *moved = st.ok();
    return st;
}

// Cuts the file back to the length its record names, when the record is
// whole, names this file, and is a stopped run's, not this run's.
host::Status PacketFile::undo_stopped_run(const std::string &path, dos::File *f,
                                          const host::Identity &id)
{
    SendRecord r;
    bool whole = false;
    host::Status st = read_record(&r, &whole);
    if (!st.ok() || !whole || r.file != id || files_.recorded_in_run(id))
        return st;
    int64_t size = 0;
    st = f->size(&size);
    if (!st.ok() || size <= r.length)
        return st;
    st = f->truncate(r.length);
    if (!st.ok())
        return st;
    files_.log_.printf("Cut %s back to %" PRId64 " bytes: %" PRId64
                       " bytes of a packet that a stopped run had begun\n",
                       path.c_str(), r.length, size - r.length);
    return host::Status{};
}

host::Status PacketFile::move_aside(const std::string &path, dos::File *f, int whole_packets,
                                    int64_t damaged_at)
{
    std::string aside;
    host::Status st = take_setaside_name(files_.fs_, dir(), &aside);
    if (st.ok())
        st = files_.fs_.rename_open(f, path, aside); // held, so that no one takes it meanwhile
    if (!st.ok())
        return st;
    // On the console too: its packets wait for the sysop.
    std::string line = path + " is damaged at offset " + std::to_string(damaged_at) +
                       ": moved aside whole to " + aside + ", and a fresh " + PACKET_FILE +
                       " started; ";
    if (whole_packets > 0)
        line += std::to_string(whole_packets) +
                " whole packet(s) in it not sent: morvutil recover " + aside + " --net " +
                std::to_string(net_) + "\n";
    else
        line += "no whole packet in it (morvutil dump " + aside + ")\n";
    files_.tell_both_(line);
    ++files_.moved_aside_;
    return host::Status{};
}

// The record is never written or read through anything but an ordinary
// file of that name: a link there is left as it is, and said so.
host::Status PacketFile::record_refused(const std::string &path, const host::Status &st)
{
    if (st.error == host::Error::NotFile)
        files_.tell_both_(path + ": not an ordinary file - left as it is\n");
    return st;
}

// Reads the record: ok with *whole telling whether a whole record is in *r
// (none when there is no file), or the host's status: then what a stopped
// run left is not known.
host::Status PacketFile::read_record(SendRecord *r, bool *whole)
{
    *whole = false;
    std::unique_ptr<dos::File> f;
    std::string path = record_path();
    host::Status st = files_.fs_.open_own(path, dos::Mode::ReadBin, &f);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return record_refused(path, st);
    unsigned char raw[SEND_RECORD_SIZE];
    size_t got = 0;
    st = f->read(raw, sizeof raw, &got);
    f.reset(); // only read: its close changes nothing
    if (!st.ok())
        return st;
    *whole = got == SEND_RECORD_SIZE && decode_send_record(raw, r);
    return host::Status{};
}

// Writes the record in place: 36 bytes in one write, never emptied first,
// so that a power cut leaves the old record or the new one (a torn one
// fails its check and cuts nothing).
host::Status PacketFile::write_record(const host::Identity &file, int64_t length)
{
    unsigned char raw[SEND_RECORD_SIZE];
    encode_send_record(SendRecord{file, length}, raw);
    std::string path = record_path();
    dos::Found there;
    bool existed = files_.fs_.stat(path, dos::Accept::VisibleFile, dos::Links::Follow, &there).ok();
    std::unique_ptr<dos::File> f;
    host::Status st = files_.fs_.open_own(path, dos::Mode::UpdateBin, &f);
    if (!st.ok())
        return record_refused(path, st);
    st = f->seek(0);
    if (st.ok())
        st = f->write(raw, sizeof raw);
    if (st.ok())
        st = f->sync();
    host::Status closed = f->close();
    if (st.ok())
        st = closed;
    // A record that is new must itself survive a power cut.
    if (st.ok() && !existed)
        st = files_.fs_.sync_dir(dir());
    return st;
}

host::Status PacketFile::record(const host::Identity &id, int64_t before)
{
    if (recorded_ && file_ == id)
        return host::Status{};
    host::Status st = write_record(id, before);
    if (!st.ok())
        return st;
    recorded_ = true;
    file_ = id;
    return host::Status{};
}

void PacketFile::torn(dos::File *f, int64_t before)
{
    host::Identity id;
    bool linked = false;
    if (f->identity(&id, &linked).ok()) {
        file_ = id;
        torn_at_ = before;
    }
}

host::Status PacketFile::keep(std::unique_ptr<dos::File> f, const host::Identity &id, int64_t bytes,
                              int64_t size)
{
    held_bytes_ += bytes;
    ++held_packets_;
    if (held_bytes_ < HOLD_BYTES && held_packets_ < HOLD_PACKETS) {
        held_ = std::move(f);
        held_id_ = id;
        held_size_ = size;
        return host::Status{};
    }
    bool many = held_packets_ > 1;
    host::Status closed = end_hold(f.get(), id);
    if (!closed.ok() && many && hold_failed_.ok())
        hold_failed_ = closed;
    return closed;
}

// Ends a hold and closes its file `f`. Once packets went into it in the
// hold, the name must still refer to it; asked before the close, while the
// lock still keeps out every reader that takes it, so only a program that
// takes no lock can have taken it. When it has (or the host cannot tell),
// the packets since the last sync may have gone with it: said, and
// answered at let_go(), so that their headers stay.
host::Status PacketFile::end_hold(dos::File *f, const host::Identity &id)
{
    if (held_packets_ > 0 && taken_.ok()) {
        const std::string named_path = path();
        dos::Found named;
        host::Status st =
            files_.fs_.stat(named_path, dos::Accept::Anything, dos::Links::Follow, &named);
        if (st.ok() && named.info.id != id)
            st = host::Status::of(host::Error::NotFound);
        if (st.not_found())
            files_.tell_both_(named_path + " was taken away, not under its lock, while packets " +
                              "were written to it: they may have gone with it\n");
        else if (!st.ok())
            files_.tell_both_("Unable to look up " + named_path + " after packets were written " +
                              "to it: " + files_.fs_.describe(st) +
                              " - they may have gone with it\n");
        taken_ = st;
    }
    held_bytes_ = 0;
    held_packets_ = 0;
    return f->close();
}

host::Status PacketFile::let_go(bool *taken)
{
    host::Status status = hold_failed_;
    hold_failed_ = host::Status{};
    if (held_) {
        host::Status closed = end_hold(held_.get(), held_id_);
        held_.reset();
        if (status.ok())
            status = closed;
    }
    if (!taken_.ok()) {
        if (taken)
            *taken = true;
        if (status.ok())
            status = taken_;
        taken_ = host::Status{};
    }
    return status;
}

host::Status PacketFile::settle()
{
    if (!recorded_)
        return host::Status{};
    // The file the record names, if the network software has not taken it
    // meanwhile; what it holds now is whole and durable.
    int64_t size = -1;
    std::unique_ptr<dos::File> f; // only read: its close changes nothing
    if (files_.fs_.open(path(), dos::Mode::ReadBin, &f).ok()) {
        host::Identity id;
        bool linked = false;
        int64_t got = 0;
        if (f->identity(&id, &linked).ok() && id == file_ && f->size(&got).ok())
            size = got;
    }
    // A torn packet at the end is no part of what may stay.
    if (size >= 0 && torn_at_ >= 0 && torn_at_ < size)
        size = torn_at_;
    if (size >= 0)
        return write_record(file_, size);
    // Taken: nothing of it can need cutting back, and a record that named
    // it must not come back after a power cut.
    return drop_record();
}

host::Status PacketFile::drop_record()
{
    recorded_ = false;
    host::Status st = files_.fs_.remove(record_path());
    if (st.not_found())
        return host::Status{};
    return st.ok() ? files_.fs_.sync_dir(dir()) : st;
}

// Every packet up to the file's end is whole, unless one stayed torn: then
// the record stays, and the next run cuts it off.
void PacketFile::end()
{
    if (!recorded_ || torn_at_ >= 0)
        return;
    // Best effort: a record left names a length this run settled, so the
    // next run cuts off nothing whose header went.
    (void)files_.fs_.remove(record_path());
    recorded_ = false;
}

// ---- PacketFile::Append ----------------------------------------------------

PacketFile::Append &PacketFile::Append::operator=(Append &&o) noexcept
{
    if (this != &o) {
        (void)close(); // best effort: a packet in it did not go
        owner_ = o.owner_;
        path_ = std::move(o.path_);
        file_ = std::move(o.file_);
        id_ = o.id_;
        before_ = o.before_;
        recorded_ = o.recorded_;
        o.owner_ = nullptr;
    }
    return *this;
}

host::Status PacketFile::Append::record()
{
    host::Status st = owner_->record(id_, before_);
    recorded_ = st.ok();
    return st;
}

bool PacketFile::Append::still_named() const
{
    dos::Found named;
    return owner_->files_.fs_.stat(path_, dos::Accept::Anything, dos::Links::Follow, &named).ok() &&
           named.info.id == id_;
}

host::Status PacketFile::Append::cut_back(int64_t length)
{
    host::Status st = file_->truncate(length);
    if (!st.ok())
        owner_->torn(file_.get(), length);
    return st;
}

host::Status PacketFile::Append::keep(int64_t bytes)
{
    return owner_->keep(std::move(file_), id_, bytes, before_ + bytes);
}

host::Status PacketFile::Append::close()
{
    if (!file_)
        return host::Status{};
    host::Status st = owner_->end_hold(file_.get(), id_);
    file_.reset();
    return st;
}

// ---- PacketFiles -----------------------------------------------------------

PacketFiles::PacketFiles(dos::Fs &fs, RunLog &log, const std::string (&net_dirs)[NET_COUNT],
                         std::function<void(const std::string &)> tell_both)
    : fs_(fs), log_(log), dirs_(net_dirs), tell_both_(std::move(tell_both))
{
    for (int16_t net = 1; net <= NET_COUNT; ++net)
        files_[net - 1] = std::make_unique<PacketFile>(*this, net);
}

PacketFile *PacketFiles::of(int16_t net, host::Status *error)
{
    *error = host::Status{};
    Slot &slot = slots_[net - 1];
    if (slot.owner)
        return files_[slot.owner - 1].get();
    bool there = false;
    *error = dir_identity(net, &there);
    if (!error->ok())
        return nullptr;
    if (!there)
        return files_[net - 1].get(); // no directory, so no packet file to share
    int16_t owner = net;
    for (int16_t m = 1; m < net && owner == net; ++m) {
        if (dirs_[m - 1].empty())
            continue;
        *error = dir_identity(m, &there);
        if (!error->ok())
            return nullptr;
        if (there && slots_[m - 1].dir == slot.dir)
            owner = m;
    }
    slot.owner = owner;
    return files_[owner - 1].get();
}

// The identity of network `net`'s directory, looked up once; *there false
// when there is no such directory.
host::Status PacketFiles::dir_identity(int16_t net, bool *there)
{
    Slot &slot = slots_[net - 1];
    *there = slot.dir_known;
    if (slot.dir_known)
        return host::Status{};
    host::Status st = fs_.dir_identity(dirs_[net - 1], &slot.dir);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return st;
    slot.dir_known = true;
    *there = true;
    return host::Status{};
}

// Whether this run itself recorded the file `id`: what it appended is
// whole, and no record of its own is a stopped run's.
bool PacketFiles::recorded_in_run(const host::Identity &id) const
{
    for (const auto &f : files_)
        if (f->recorded_ && f->file_ == id)
            return true;
    return false;
}

template <class Step> host::Status PacketFiles::each_file(Step step)
{
    host::Status first;
    for (const auto &f : files_) {
        host::Status st = step(*f);
        if (first.ok())
            first = st;
    }
    return first;
}

host::Status PacketFiles::let_go(bool *taken)
{
    return each_file([taken](PacketFile &f) { return f.let_go(taken); });
}

host::Status PacketFiles::settle()
{
    return each_file([](PacketFile &f) { return f.settle(); });
}

void PacketFiles::end()
{
    // Nothing is held after the last settle but what its failure kept in
    // doubt, and their headers were kept then.
    (void)let_go();
    for (const auto &f : files_)
        f->end();
    for (const auto &f : files_) {
        if (f->busy_kept_ == 0)
            continue;
        tell_both_(std::to_string(f->busy_kept_) + " more packet(s) for " + f->path() +
                   " not sent: the network software kept it busy !\n");
    }
}

// The packet file p59.net of a network directory, as the sender (and
// morvutil recover) shares it with the network software. Its outbound
// processor holds network1.bsy in the directory while it runs, and takes
// each p*.net whole: it opens it under an exclusive lock, reads it to its
// end, closes it, and removes it. So a packet is appended only
// - under the file's lock, so that no reader sees half a packet;
// - to the file that the name still refers to, not one removed meanwhile;
// - while network1.bsy is absent (or stale): a reader that is running may
//   have read the file already and be about to remove it, the packet unread.
// The busy file is looked at while the lock is held: the outbound processor
// makes it before it opens any packet file, so no reader can then be
// between its reading and its removing.
// One hold of the file (its open, lock and looks, then packets until it is
// let go) keeps the lock throughout, so no reader that takes the lock can
// take the file away meanwhile. A program that takes no lock can: so as a
// hold that took packets ends, the name must still refer to the file, or
// every packet written since the last sync is in doubt and its header stays.
//
// A run may be stopped in the middle of an append. Before it appends, it
// records durably in morvsnd.rec beside the file which file it appends to
// and the length it may be cut back to; the next run cuts back only that
// file, and only to that length. A packet file broken for any other reason
// is never cut: it is moved aside whole, and a fresh one is started.
//
// The order of use is in the types: PacketFiles::of() gives a network's
// PacketFile; its open() gives an Append, which is recorded before its file
// is handed out, and then kept (the packet went whole) or closed. Once the
// packets are durable, PacketFiles::settle(); at the run's end, end().
#ifndef MORV_COMMON_PACKET_FILE_H
#define MORV_COMMON_PACKET_FILE_H

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "common/config.h"
#include "common/runlog.h"
#include "common/send_record.h"
#include "dos/file.h"
#include "dos/fs.h"

// How long a packet file's user waits for the network software to let go
// of it (its busy file to go, its lock to be released).
constexpr int PACKET_WAIT_MS = 30000;
constexpr int PACKET_POLL_MS = 100;

// How long one hold of a packet file lasts at most: the network software
// waits for it meanwhile (on Windows its open is refused and retried).
constexpr int64_t HOLD_BYTES = 1 << 20;
constexpr int HOLD_PACKETS = 512;

class PacketFiles;

// One network's packet file, as one run uses it.
class PacketFile {
  public:
    class Append;
    enum class Opened {
        Ready,     // the Append is open, locked and safe to append to
        Busy,      // the network software did not let go of it in time
        StillBusy, // it did not earlier in the run: not waited for again
        Failed     // the host failed; *error says how
    };

    PacketFile(PacketFiles &files, int16_t net) : files_(files), net_(net) {}
    PacketFile(const PacketFile &) = delete;
    PacketFile &operator=(const PacketFile &) = delete;
    ~PacketFile() { (void)let_go(); } // best effort: a run that got here failed already

    // Its path: NETDIR/p59.net, NETDIR as the owner's line spells it.
    std::string path() const;
    const std::string &dir() const;

    // Opens the file, by `path` (the sender passes path(), so that a run's
    // lines name one packet file one way), for one packet: locked,
    // still named, network1.bsy absent, and repaired at its first use in
    // the run; waited for once in a run at most. A file kept from the last
    // packet is handed on as it is.
    [[nodiscard]] Opened open(const std::string &path, Append *out, host::Status *error);

    // Lets go of the file kept open. An error when that close failed, or a
    // close at the end of a hold since the last call, or the file was taken
    // away (*taken set): the packets written since the last sync are then
    // in doubt, and their headers must stay.
    [[nodiscard]] host::Status let_go(bool *taken = nullptr);

  private:
    friend class PacketFiles;
    enum class Try { Ready, Moved, Gone, Wait, Failed };
    Try try_open(const std::string &path, Append *out, host::Status *error);
    Try take_locked(const std::string &path, std::unique_ptr<dos::File> f,
                    const host::Identity &held, Append *out, host::Status *error);
    void hand_out(Append *out, const std::string &path, std::unique_ptr<dos::File> f,
                  const host::Identity &id, int64_t size);
    bool network_busy();
    host::Status cut_torn(const std::string &path, dos::File *f, const host::Identity &id);
    host::Status repair(const std::string &path, dos::File *f, const host::Identity &id,
                        bool *moved);
    host::Status undo_stopped_run(const std::string &path, dos::File *f, const host::Identity &id);
    host::Status move_aside(const std::string &path, dos::File *f, int whole_packets,
                            int64_t damaged_at);
    host::Status read_record(SendRecord *r, bool *whole);
    host::Status write_record(const host::Identity &file, int64_t length);
    host::Status record_refused(const std::string &path, const host::Status &st);
    host::Status record(const host::Identity &id, int64_t before);
    void torn(dos::File *f, int64_t before);
    host::Status keep(std::unique_ptr<dos::File> f, const host::Identity &id, int64_t bytes,
                      int64_t size);
    host::Status end_hold(dos::File *f, const host::Identity &id);
    host::Status settle();
    host::Status drop_record();
    void end();
    std::string record_path() const;

    PacketFiles &files_;
    const int16_t net_;
    // The network software kept the file busy beyond the wait: this run
    // waits no more, and counts the packets it keeps for the next run.
    bool busy_ = false;
    int busy_kept_ = 0;
    bool checked_ = false;  // its record and structure looked at this run
    bool recorded_ = false; // the record names file_ with a length this run may be cut back to
    host::Identity file_;   // the file the record names
    int64_t torn_at_ = -1;  // where a packet that could not be taken back begins in file_
    // The file kept open and locked between packets, its size, and what the
    // hold took so far.
    std::unique_ptr<dos::File> held_;
    host::Identity held_id_;
    int64_t held_size_ = 0;
    int64_t held_bytes_ = 0;
    int held_packets_ = 0;
    host::Status hold_failed_; // a close at the end of a hold failed
    // A hold ended with the name no longer referring to its file, or not
    // known to: the status of the lookup, NotFound when the name had gone.
    host::Status taken_;
};

// The file opened for one packet, from open() until it is kept or closed;
// closed when it goes out of scope otherwise. Its file is handed out only
// once morvsnd.rec says how far it may be cut back.
class PacketFile::Append {
  public:
    Append() = default;
    Append(const Append &) = delete;
    Append &operator=(const Append &) = delete;
    Append(Append &&o) noexcept { *this = std::move(o); }
    Append &operator=(Append &&o) noexcept;
    ~Append() { (void)close(); } // best effort: the packet in it did not go

    // Where the packet begins: the file's size when it was opened.
    int64_t begins_at() const { return before_; }

    // Records durably, before the first append to this file since the last
    // sync, that it may be cut back to begins_at().
    [[nodiscard]] host::Status record();

    // The open file to append to, once recorded; nullptr before.
    dos::File *file() const { return recorded_ ? file_.get() : nullptr; }

    // True when the name still refers to the file opened (nobody removed or
    // replaced it meanwhile; its identity cannot pass to another file while
    // it is open). A hold is checked so as it ends: this is for a caller
    // that asks before its close.
    [[nodiscard]] bool still_named() const;

    // Cuts the file back to begins_at(), taking back a packet not written
    // whole, while the lock is held. When that fails the torn packet stays,
    // nothing is appended behind it, and the record keeps that length: the
    // next open, or the next run, cuts it off first.
    [[nodiscard]] host::Status cut_back() { return cut_back(before_); }
    // The same to `length`: where a packet began that went into an earlier
    // open of the file, one whose close failed.
    [[nodiscard]] host::Status cut_back(int64_t length);

    // After a packet of `bytes` was appended whole: keeps the file open and
    // locked for the network's next packet, which then needs no new open,
    // lock or look at the busy file. Lets go of it instead once the hold
    // reached HOLD_BYTES or HOLD_PACKETS; a failed close, or the file taken
    // away, then puts every packet of the hold in doubt, which let_go()
    // answers. The status of that close.
    [[nodiscard]] host::Status keep(int64_t bytes);

    // Closes the file, which lets go of its lock (and ends its hold).
    [[nodiscard]] host::Status close();

  private:
    friend class PacketFile;
    PacketFile *owner_ = nullptr;
    std::string path_; // as opened
    std::unique_ptr<dos::File> file_;
    host::Identity id_;
    int64_t before_ = 0;
    bool recorded_ = false;
};

// The packet files of a run's networks. Networks whose lines name one
// directory (in other spellings, or through a link) have one packet file:
// the lowest-numbered of them owns it, and every use goes through it.
class PacketFiles {
  public:
    // `net_dirs` are the network directories, filled in before first use;
    // `tell_both` writes a line that needs a look to the console and `log`.
    PacketFiles(dos::Fs &fs, RunLog &log, const std::string (&net_dirs)[NET_COUNT],
                std::function<void(const std::string &)> tell_both);

    // The packet file that takes network `net`'s packets (its owner's).
    // nullptr with *error when the host could not tell whether a directory
    // is another's: then no packet may go to it.
    [[nodiscard]] PacketFile *of(int16_t net, host::Status *error);

    // Lets go of every packet file kept open (see PacketFile::let_go);
    // *taken when one was taken away.
    [[nodiscard]] host::Status let_go(bool *taken = nullptr);

    // After the packets written since the last sync are durable: each
    // record moves up to the whole length now, so that the headers of those
    // packets may be deleted.
    [[nodiscard]] host::Status settle();

    // At the end of the run: the files let go of, the records go, and the
    // packets kept for a busy network are counted on the console and in
    // the log.
    void end();

    // Packet files moved aside this run.
    int moved_aside() const { return moved_aside_; }

  private:
    friend class PacketFile;
    host::Status dir_identity(int16_t net, bool *there);
    // `step(file)` for every packet file, each taken; the first error.
    template <class Step> host::Status each_file(Step step);
    bool recorded_in_run(const host::Identity &id) const;

    dos::Fs &fs_;
    RunLog &log_;
    const std::string (&dirs_)[NET_COUNT];
    std::function<void(const std::string &)> tell_both_;
    struct Slot {
        int16_t owner = 0;      // 0 until looked up
        bool dir_known = false; // `dir` is the directory's identity
        host::Identity dir;
    };
    Slot slots_[NET_COUNT];
    std::unique_ptr<PacketFile> files_[NET_COUNT];
    int moved_aside_ = 0;
};

#endif

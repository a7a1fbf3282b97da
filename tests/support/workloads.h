// What the crash, fault and sync-order tests share: the workloads (a
// sender's spool and a receiver's packet file, each set up in a scratch BBS
// directory, on the disk or in a host held in memory), and the checks of
// the promises both programs make about the files they leave.
#ifndef MORV_TESTS_WORKLOADS_H
#define MORV_TESTS_WORKLOADS_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "harness.h"
#include "inprocess.h"
#include "mem_host.h"

namespace fi {

// Where a workload's tree lies: on the disk (by default), or in a host held
// in memory (paths are then that host's). Set up and read beside the
// programs, as a sysop's shell would.
class Tree {
  public:
    Tree() = default;
    explicit Tree(mh::MemHost &mem) : mem_(&mem) {}
    void write(const std::string &path, const std::string &bytes) const;
    void make_dir(const std::string &path) const;
    bool exists(const std::string &path) const;
    std::string read(const std::string &path) const; // "" when there is none
    // Relative path ("/" between names) -> content, every regular file under `root`.
    std::map<std::string, std::string> snapshot(const std::string &root) const;
    // Just their paths.
    std::vector<std::string> file_names(const std::string &root) const;
    // The identity the host gives the file (false when there is none).
    bool identity(const std::string &path, uint64_t *a, uint64_t *b) const;

  private:
    mh::MemHost *mem_ = nullptr;
};

// ---- Packet files -------------------------------------------------------------------

struct Packet {
    uint16_t tosys = 0, fromsys = 0;
    std::string fn;
    std::string payload;
    bool sealed_right = false; // its file record holds the seal of its name, size and payload
};

// Packet-file bytes as the network software frames them, by `length`.
struct LengthFramed {
    std::vector<Packet> packets; // the whole packets, in order
    int64_t whole_bytes = 0;     // where the last whole packet ends
    int64_t tail = 0;            // bytes after it (0: the file walks cleanly)
    bool consistent = true;      // every whole packet has size == length - 49
};
// Walks packet-file bytes header by header using `length`.
LengthFramed walk(const std::string &bytes);

// ---- A directory tree, for "nothing else was touched" ---------------------------

// Relative path ("/" between names) -> content, every regular file under `root`.
std::map<std::string, std::string> snapshot(const std::string &root);

// ---- The sender's workload ------------------------------------------------------------

struct Queued {
    std::string header; // header file name in spool/
    std::string file;   // the carried file, relative to the BBS dir
    std::string name;   // its bare name as the packet carries it
    std::string content;
    int net = 0; // network whose p59.net must carry it (after the alias)
    uint16_t tosys = 0;
};

struct SenderBbs {
    std::string root;
    Tree tree;
    std::vector<Queued> queued;
    std::string old_packets;       // the whole packets net1/p59.net held before any run
    std::string torn;              // and the torn one behind them, left by a killed run
    std::vector<std::string> nets; // network directories, relative ("net1", ...)
};

// Networks 1 and 2 connected, network 3 not connected and routed through an
// alias to 2/9 (alias.net's first alias of the line is not usable). net1's
// packet file already holds one packet, and behind it the first 773 bytes of
// another, as a run killed in the middle of an append leaves it. The spool
// holds one header for each of `sizes` (every fourth one goes through the
// alias, of the others every third one to network 2, the rest to network 1),
// one of them naming a file outside the spool directory, and a stray file
// the sweep removes.
SenderBbs make_sender_bbs(const std::string &root, const std::vector<size_t> &sizes,
                          const Tree &tree = Tree());
// The standard one: sizes 0, 513, 40,000, 2 MiB + 5 (through the alias),
// 300,000, 70,000 (outside the spool) and 1.
std::vector<size_t> standard_sender_sizes();

struct SenderState {
    std::vector<std::string> problems;     // broken promises, in words
    std::vector<std::string> still_queued; // headers still in the spool
    std::map<std::string, int> copies;     // carried name -> packets holding it
    std::map<std::string, int64_t> tails;  // network dir -> torn bytes at its end
    std::map<std::string, int64_t> cut_to; // and the length its record cuts back to
    bool listing_left = false;             // the run's scratch listing of the spool is there
    bool probe_left = false;               // the file it tries deletions in the spool with is there
};

// Checks what a run of the sender left: every queued file whole in a packet
// of its network or still queued with its header and file; every packet
// file walks from its first byte, its old packets in front, every packet one
// of the queued files; nothing created where it does not belong. A packet
// file is judged as the next run leaves it: cut back to the length its
// morvsnd.rec names, when that names it. A torn tail beyond that length is
// what a stopped run leaves (a problem unless `torn_allowed`); one that no
// record covers, or a record that would cut away a packet whose header is
// gone, is a problem always.
SenderState check_sender(const SenderBbs &bbs, bool torn_allowed);

// The 36 bytes of morvsnd.rec that name `packet_file` (as it is now) and
// the length it may be cut back to, written here byte by byte.
std::string send_record_bytes(const std::string &packet_file, uint64_t length,
                              const Tree &tree = Tree());

// The part of morvsnd.log that the last run wrote (from its banner on).
std::vector<std::string> last_run_log(const std::string &log_path, const std::string &banner_start,
                                      const Tree &tree = Tree());

// ---- The receiver's workload ----------------------------------------------------------

struct ReceiverBbs {
    std::string root;
    Tree tree;
    std::string packet_arg;                            // first argument, relative to root
    std::string packet_bytes;                          // the packet file as given
    std::vector<Packet> packets;                       // what it carries, in order
    std::string aside_bytes;                           // what a run must set aside ("" for none)
    std::map<std::string, std::string> before_inbound; // files there before
    std::map<std::string, std::string> before_tree;    // everything, before
};

// A BBS directory with morvsnd.cfg, data/networks.dat, an inbound directory
// that already holds a file of a carried name, one unrelated file and two
// temporary files of a run that was killed (`stale`), and a
// packet file net/temp59.net carrying one file R<iiii>.DAT of each of `sizes`,
// except that the seventh carries R0002.DAT again (the later packet wins).
// With `damaged`, the packet file also holds, after the third packet, a
// packet whose name names no file and, after the fourth, a packet torn off
// after 200 bytes: both are set aside whole, the rest is delivered.
ReceiverBbs make_receiver_bbs(const std::string &root, const std::vector<size_t> &sizes,
                              bool damaged = false, const Tree &tree = Tree());
// The standard one: 0, 1, 512, 513, 40,000, 2 MiB + 7, 1,000 (a second R0002.DAT), 70,000.
std::vector<size_t> standard_receiver_sizes();

struct ReceiverState {
    std::vector<std::string> problems;
    int temps = 0; // temporary files of this run (inbound or beside the packet file)
    int marks = 0; // marks of runs (`.morvrcv-PID.lck`) left there
    int stale = 0; // those of the killed run before it, still there
    bool packet_present = false;
    bool packet_unchanged = false;
    bool all_delivered = false; // every name holds its last packet's bytes
    bool aside_whole = false;   // a morvNNNN.bad holds exactly aside_bytes (none expected: true)
};

// Checks what a run of the receiver left: every visible file of the inbound
// directory holds whole content it may hold (what was there, or the bytes
// of a packet of that name); nothing outside the inbound directory changed
// except the run log (appended), the packet file (unchanged or removed) and
// set-aside files beside it, each empty (its name taken by a run that was
// stopped) or holding exactly what the packet file sets aside.
ReceiverState check_receiver(const ReceiverBbs &bbs);

const char RCV_TEMP_PREFIX[] = ".morvrcv-";

// A scratch BBS directory for one run after another, and the in-process
// runs of the programs in it: in memory ("/bbs" of a host of its own, the
// suites of thousands of runs), or on the disk (a temporary directory, for
// what only the real host shows).
class Scratch {
  public:
    enum class Where { Memory, Disk };
    explicit Scratch(Where where) : where_(where) { fresh(); }
    // An empty directory again: the last one's tree is gone.
    void fresh();
    const std::string &root() const { return root_; }
    std::string path(const std::string &rel) const { return root_ + "/" + rel; }
    Tree tree() { return where_ == Where::Memory ? Tree(mem_) : Tree(); }
    // The host the runs in memory use.
    mh::MemHost &memory() { return mem_; }
    ip::Run sender(const fh::Plan &plan = {}, const std::vector<std::string> &args = {});
    ip::Run receiver(const std::vector<std::string> &args, const fh::Plan &plan = {});

  private:
    Where where_;
    mh::MemHost mem_;
    std::unique_ptr<th::TempDir> dir_;
    std::string root_;
};

} // namespace fi

#endif

// `morvutil recover FILE --net N`, on a sending system: the whole packets
// go, byte for byte, behind what network N's p59.net holds, by the
// sender's rules (its lock on morvsnd.log, the packet file's record, lock
// and checks), all of them in one hold of the file or none: run again, a
// part that went would go twice.
#include <cinttypes>
#include <cstdio>
#include <string>
#include <vector>

#include "MORVUTIL/recover.h"
#include "MORVUTIL/senderlock.h"
#include "common/config.h"
#include "common/file_names.h"
#include "common/logtext.h"
#include "common/packet_file.h"
#include "common/runlog.h"
#include "dos/file.h"

namespace recovery {
namespace {

// Why a whole packet does not go to the network as it stands; nullptr when
// it does. Its bytes go unchanged, so the network software must frame them
// as they are, and route them as a sender's.
const char *unsendable(PacketSource &src, const Found &f, host::Status *error)
{
    if (f.left)
        return f.left;
    if (f.by_size)
        return "its length is damaged (the network software would frame it wrongly)";
    const unsigned char *header = src.view(f.pos, NET_HEADER_SIZE, error);
    if (!header)
        return nullptr;
    if (!sender_header(header))
        return "its header is not one the game's senders write";
    return nullptr;
}

// What a recovery shares with a sender's run: the file system, the
// sender's run log, the network directories and their packet files.
struct SenderSide {
    explicit SenderSide(host::Host &h)
        : fs(h), log(SENDER_LOG_FILE),
          packet_files(fs, log, net_dirs, [this](const std::string &line) { tell_both(line); })
    {
    }
    dos::Fs fs;
    RunLog log;
    std::string net_dirs[NET_COUNT];
    PacketFiles packet_files;
    std::string text(const host::Status &st) const { return fs.describe(st); }
    // What did not go shows on the console and in the run log.
    void tell_both(const std::string &line)
    {
        std::printf("%s", line.c_str());
        log.printf("%s", line.c_str());
    }
};

// How one hold of p59.net went.
enum class Hold {
    Appended,    // all of the packets, durably
    NotAppended, // none of them (missed_ says why)
    TakenAway,   // none: the file was taken away meanwhile, to be tried again
    InDoubt      // all of them, but whether they last is in doubt (said)
};

// One recovery into a network's packet file: the network checked, the
// packets that go chosen, the senders locked out, the packets appended in
// one hold of the file, then the listing.
class IntoNet {
  public:
    IntoNet(host::Host &h, PacketSource &src, const Request &r, const host::Identity &file_id,
            const std::vector<Found> &found)
        : s_(h), src_(src), r_(r), file_id_(file_id), found_(found),
          net_(static_cast<int16_t>(r.net)), left_(found.size())
    {
    }

    [[nodiscard]] UtilResult run();

  private:
    // Why nothing was appended, and the result that says so.
    struct Missed {
        std::string line;
        UtilResult result = UtilResult::HostError;
    };

    [[nodiscard]] UtilResult configure();
    [[nodiscard]] UtilResult check_network();
    [[nodiscard]] UtilResult choose();
    [[nodiscard]] UtilResult lock();
    [[nodiscard]] UtilResult append();
    [[nodiscard]] Hold hold_once();
    [[nodiscard]] bool open_packets(PacketFile::Append *pkt);
    [[nodiscard]] Hold write_and_close(PacketFile::Append &pkt);
    [[nodiscard]] host::Status append_all(PacketFile::Append &pkt, bool *torn);
    [[nodiscard]] Hold confirm(int64_t before, const host::Status &closed);
    [[nodiscard]] UtilResult report();

    SenderSide s_;
    PacketSource &src_;
    const Request &r_;
    const host::Identity &file_id_;
    const std::vector<Found> &found_;
    const int16_t net_;
    PacketFile *packet_file_ = nullptr; // the packet file of its directory
    std::string netdir_;                // its directory
    std::string packet_path_;           // its p59.net, as its line spells it
    std::vector<const char *> left_;    // why each packet does not go; nullptr: it goes
    std::vector<const Found *> go_;
    Missed missed_;
};

UtilResult IntoNet::run()
{
    return in_turn(*this, {&IntoNet::configure, &IntoNet::check_network, &IntoNet::choose,
                           &IntoNet::lock, &IntoNet::append, &IntoNet::report});
}

// The sender's configuration, read as a morvsnd run reads it.
UtilResult IntoNet::configure()
{
    SenderConfig cfg;
    std::string why;
    host::Status error;
    switch (read_sender_config(s_.fs, &cfg, &why, &error)) {
    case CfgRead::Read:
        break;
    case CfgRead::NotOpened:
        if (error.not_found())
            return refuse(std::string("no ") + CONFIG_FILE +
                          " here: run it in the BBS main directory");
        return failed(s_.fs, CONFIG_FILE, error);
    case CfgRead::Line2Invalid:
        return refuse(std::string(CONFIG_FILE) + " names no spool directory (line 2)");
    case CfgRead::Refused:
        return refuse(std::string(CONFIG_FILE) + " refused: " + why);
    }
    for (int n = 0; n < NET_COUNT; ++n)
        s_.net_dirs[n] = cfg.nets[n];
    return UtilResult::Ok;
}

// Network N defined, its directory there, FILE not its p59.net; and the
// network whose packet file takes the packets.
UtilResult IntoNet::check_network()
{
    const std::string n = std::to_string(net_);
    netdir_ = s_.net_dirs[net_ - 1];
    if (netdir_.empty())
        return refuse("network " + n + " is not defined (line " + std::to_string(net_ + 2) +
                      " of " + CONFIG_FILE + " is empty)");
    host::Identity dir_id;
    host::Status st = s_.fs.dir_identity(netdir_, &dir_id);
    if (st.not_found())
        return refuse("network " + n + "'s directory " + netdir_ + " is missing");
    if (!st.ok())
        return failed(s_.fs, "cannot look up " + netdir_, st);
    packet_path_ = dos::Fs::concat(netdir_, PACKET_FILE);
    dos::Found packets;
    if (s_.fs.stat(packet_path_, dos::Accept::Anything, dos::Links::Follow, &packets).ok() &&
        packets.info.id == file_id_)
        return refuse(r_.file + " is " + packet_path_ + " itself");
    packet_file_ = s_.packet_files.of(net_, &st);
    if (!packet_file_)
        return failed(s_.fs, "cannot look up " + netdir_, st);
    return UtilResult::Ok;
}

// The packets that go; refused when none does.
UtilResult IntoNet::choose()
{
    for (size_t i = 0; i < found_.size(); ++i) {
        host::Status error;
        left_[i] = unsendable(src_, found_[i], &error);
        if (!error.ok())
            return failed(s_.fs, "cannot read " + r_.file, error);
        if (!left_[i])
            go_.push_back(&found_[i]);
    }
    if (!go_.empty())
        return UtilResult::Ok;
    for (size_t i = 0; i < found_.size(); ++i)
        not_written(found_[i], left_[i]);
    return refuse(r_.file + " holds no packet to recover");
}

// The sender's lock, held from here to the end, and the run log's banner.
UtilResult IntoNet::lock()
{
    host::Status st;
    switch (lock_out_senders(s_.fs, s_.log, "recover", &st)) {
    case SenderLock::Held:
        break;
    case SenderLock::Busy:
        std::printf("morvutil recover: a morvsnd run still holds %s after 30 seconds - nothing "
                    "appended: run it again\n",
                    SENDER_LOG_FILE);
        return UtilResult::Busy;
    case SenderLock::NotOpened:
        return failed(s_.fs,
                      "cannot open " + std::string(SENDER_LOG_FILE) +
                          ", whose lock keeps morvsnd out meanwhile",
                      st);
    case SenderLock::NotLocked:
        return refuse_unguarded(s_.fs, "recover", "nothing appended", st);
    }
    s_.log.banner("** morvutil recover at %X on %x **\n");
    return UtilResult::Ok;
}

// All of the packets in one hold of the file, tried once more when the
// file was taken away meanwhile; what did not go is said on both.
UtilResult IntoNet::append()
{
    for (int attempt = 0; attempt < 2; ++attempt) {
        Hold held = hold_once();
        if (held == Hold::Appended)
            return UtilResult::Ok;
        if (held == Hold::InDoubt)
            return UtilResult::HostError;
        if (held == Hold::NotAppended)
            break;
    }
    s_.tell_both(missed_.line + " - nothing of " + log_safe(r_.file.c_str()) + " appended !\n");
    s_.packet_files.end();
    s_.log.printf("\n");
    return missed_.result;
}

// p59.net opened and recorded as for a sender's packet, then written to.
Hold IntoNet::hold_once()
{
    PacketFile::Append pkt;
    if (!open_packets(&pkt))
        return Hold::NotAppended;
    host::Status st = pkt.record();
    if (!st.ok()) {
        missed_.line = "Unable to record " + packet_path_ + " in " + netdir_ + SEND_RECORD_FILE +
                       ": " + s_.text(st);
        return Hold::NotAppended;
    }
    return write_and_close(pkt);
}

// p59.net open, locked and safe to append to; false when it is not
// (missed_ says why).
bool IntoNet::open_packets(PacketFile::Append *pkt)
{
    host::Status error;
    PacketFile::Opened got = packet_file_->open(packet_path_, pkt, &error);
    if (got == PacketFile::Opened::Ready)
        return true;
    if (got == PacketFile::Opened::Failed) {
        missed_.line = "Unable to open " + packet_path_ + ": " + s_.text(error);
        missed_.result = UtilResult::HostError;
    } else {
        missed_.line = "The network software keeps " + packet_path_ + " busy";
        missed_.result = UtilResult::Busy;
    }
    return false;
}

// Appends, confirms that the name still holds the file, and closes it.
Hold IntoNet::write_and_close(PacketFile::Append &pkt)
{
    const int64_t before = pkt.begins_at();
    bool torn = false;
    host::Status st = append_all(pkt, &torn);
    bool named = st.ok() && pkt.still_named();
    if (st.ok() && !named)
        (void)pkt.cut_back(); // a file taken away meanwhile: nobody reads this
    host::Status closed = pkt.close();
    if (!st.ok()) {
        missed_.line = "Unable to write " + packet_path_ + ": " + s_.text(st);
        if (torn)
            missed_.line += " (the next morvsnd run cuts off what was written)";
        return Hold::NotAppended;
    }
    if (!named) {
        s_.log.printf("%s was taken away while the packets were written - written again\n",
                      packet_path_.c_str());
        missed_.line = packet_path_ + " was taken away while the packets were written";
        return Hold::TakenAway;
    }
    return confirm(before, closed);
}

// Appends the packets to the open, locked, recorded packet file and makes
// them durable; on a failure cuts it back to where they began (*torn when
// even that failed: the record stays, and the next run cuts it back).
host::Status IntoNet::append_all(PacketFile::Append &pkt, bool *torn)
{
    dos::File *out = pkt.file();
    host::Status st;
    for (const Found *f : go_) {
        dos::File::Copy c = src_.copy_to(out, f->pos, f->bytes());
        st = !c.read_error.ok() ? c.read_error : c.write_error;
        if (st.ok() && c.copied != f->bytes())
            st = host::Status::of(host::Error::Io); // the file shrank meanwhile
        if (!st.ok())
            break;
    }
    if (st.ok())
        st = out->sync();
    if (st.ok())
        return st;
    *torn = !pkt.cut_back().ok();
    return st;
}

// The packets are whole and synced: a new file's name is made durable
// too. When that, or the close, failed, whether they last is in doubt,
// and said so.
Hold IntoNet::confirm(int64_t before, const host::Status &closed)
{
    host::Status st;
    if (before == 0)
        st = s_.fs.sync_dir(netdir_); // a new file's name
    if (closed.ok() && st.ok())
        return Hold::Appended;
    std::string text = s_.text(closed.ok() ? st : closed);
    s_.tell_both("Unable to make " + packet_path_ + " safe on disk: " + text + " - the " +
                 std::to_string(go_.size()) + " packet(s) recovered from " + r_.file +
                 " may not last\n");
    s_.packet_files.end();
    s_.log.printf("\n");
    return Hold::InDoubt;
}

// The run log's line, then the listing and the counts on the console.
UtilResult IntoNet::report()
{
    int64_t bytes = 0;
    for (const Found *f : go_)
        bytes += f->bytes();
    (void)s_.packet_files.settle(); // the record goes at once below
    s_.packet_files.end();
    s_.log.printf("Recovered %zu packet(s) of %s into %s, %" PRId64 " bytes\n\n", go_.size(),
                  log_safe(r_.file.c_str()).c_str(), packet_path_.c_str(), bytes);
    bool logged = s_.log.close();
    for (size_t i = 0; i < found_.size(); ++i) {
        if (left_[i])
            not_written(found_[i], left_[i]);
        else
            std::printf("Appended %s (%s)\n", where(found_[i]).c_str(), how_found(found_[i]));
    }
    int not_sent = static_cast<int>(found_.size() - go_.size());
    std::string done = "packet(s) appended to " + log_safe(packet_path_.c_str());
    summary(done.c_str(), static_cast<int>(go_.size()), not_sent, r_.file);
    if (!logged)
        return UtilResult::HostError;
    return not_sent > 0 ? UtilResult::Faults : UtilResult::Ok;
}

} // namespace

UtilResult recover_net(host::Host &h, PacketSource &src, const Request &r,
                       const host::Identity &file_id, const std::vector<Found> &found)
{
    IntoNet into(h, src, r, file_id, found);
    return into.run();
}

} // namespace recovery

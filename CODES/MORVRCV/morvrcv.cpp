// The receiver's run: started by the network software's inbound processor
// with an arrived packet file and "." followed by the network number, it
// writes every carried file into the inbound directory.
//
// Every byte of the packet file ends up in one of three places: in a
// delivered file, in the set-aside file (damage, and packets that can never
// be delivered), or still in the packet file, which is kept whole for the
// next call when the host failed (a full disk, an I/O error) and removed
// once everything in it is delivered or set aside. The one exception is
// what cannot be delivered once the set-aside files are at their cap: it is
// dropped, each stretch named in the log and on the console.
#include "MORVRCV/morvrcv.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "MORVRCV/delivery.h"
#include "MORVRCV/setaside.h"
#include "MORVRCV/temparea.h"
#include "common/config.h"
#include "common/guard.h"
#include "common/logtext.h"
#include "common/packet.h"
#include "common/runlog.h"
#include "common/setaside_name.h"
#include "dos/file.h"

namespace {

const char LOG_FILE[] = "morvrcv.log";

// How long a run waits for another program (a second receiver) to let go
// of the packet file before it leaves it for the next call.
enum { PACKET_LOCK_WAIT_MS = 30000, LOCK_POLL_MS = 100 };
// How often the name may go to another file between the open and the lock
// (the network software replacing it) before the run gives up on it.
enum { PACKET_RENAMED_MAX = 10 };

// printf's formatting, into a string.
std::string format(const char *fmt, ...) MORV_PRINTF_FORMAT(1, 2);
std::string format(const char *fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    va_list again;
    va_copy(again, ap);
    int need = std::vsnprintf(nullptr, 0, fmt, ap);
    va_end(ap);
    std::string out(need > 0 ? static_cast<size_t>(need) : 0, '\0');
    if (need > 0)
        std::vsnprintf(&out[0], out.size() + 1, fmt, again);
    va_end(again);
    return out;
}

// One run, filled step by step.
class Receiver {
  public:
    Receiver(host::Host &h, const char *packet_name, bool quiet)
        : fs_(h), log_(LOG_FILE), packet_name_(packet_name), quiet_(quiet)
    {
    }

    // The run, ended by its summary on the console.
    RcvResult run(const char *net_arg);

  private:
    // The phases of a run, in order.
    RcvResult unpack(const char *net_arg);
    RcvResult open_log();
    RcvResult read_configuration();
    RcvResult read_network_record(const char *net_arg);
    RcvResult check_layout();
    RcvResult open_packet_file();
    RcvResult unpacked_meanwhile();
    void prepare_areas();
    void clean_leftovers();
    RcvResult read_until_stable(int64_t size);
    RcvResult commit();
    RcvResult finish();
    void summary(RcvResult result);

    // Opening the packet file.
    void hold(dos::Locked *locked);
    RcvResult given_up(const std::string &line, const host::Status &reason = host::Status{});
    RcvResult consume_packet_file();

    // The packets.
    RcvResult packet_loop(PacketSource &src, int64_t pos);
    RcvResult deliver(PacketSource &src, const Frame &f);
    RcvResult write_payload(PacketSource &src, const Frame &f, const std::string &bare,
                            const std::string &destination_path);
    RcvResult set_aside(PacketSource &src, int64_t pos, int64_t n, const std::string &what);
    std::string cap_text() const;
    void name_found(PacketSource &src, int64_t pos, int64_t end);

    // Saying what happened, and ending.
    void say(const std::string &line);
    void tell(const std::string &line);
    void terminate(const std::string &line, const host::Status &reason = host::Status{});
    RcvResult close_log(RcvResult result);
    void report_commit_failure(const host::Status &s, const std::string &failed);
    void keep_packet_file();
    RcvResult fail(RcvResult result);
    void end_areas();
    RcvResult read_failed(const host::Status &s);
    std::string text(const host::Status &s) const { return fs_.describe(s); }

    dos::Fs fs_;
    RunLog log_;
    const char *packet_name_;                 // first argument, exactly as passed
    std::unique_ptr<dos::File> packet_;       // read only: closed by its handle
    std::optional<host::Identity> packet_id_; // the file the name held when it was opened
    std::string inbound_dir_;                 // line 1 of morvsnd.cfg
    std::unique_ptr<TempArea> inbound_area_;  // temporary files in the inbound directory
    std::unique_ptr<TempArea> packet_area_;   // and beside the packet file, when that is elsewhere
    std::unique_ptr<Delivery> delivery_;
    std::unique_ptr<Guard> guard_;
    std::unique_ptr<SetAside> aside_;
    bool aside_failed_ = false; // a stretch could not be set aside: the packet file stays
    int dropped_ = 0;           // stretches dropped at the set-aside files' cap
    bool quiet_;                // the console shows only what did not go
    bool logged_ = false;       // the run log was opened
    bool consumed_ = false;     // the packet file is unpacked and gone
};

// A directory temporary files are made in, as the log names it.
std::string area_name(const TempArea &area)
{
    return area.dir().empty() ? std::string("the main directory") : area.dir();
}

// A line for the log and the console both: what did not go.
void Receiver::say(const std::string &line)
{
    log_.printf("%s\n", line.c_str());
    std::printf("%s\n", line.c_str());
}

// A console line of a run that goes as it should: not shown when quiet.
void Receiver::tell(const std::string &line)
{
    if (!quiet_)
        std::printf("%s\n", line.c_str());
}

// The failure that ends the run, on the log and the console, with the
// host's reason on a line of its own when there is one.
void Receiver::terminate(const std::string &line, const host::Status &reason)
{
    say(line);
    if (!reason.ok())
        say(reason_line(text(reason)));
}

// The console's last line: what became of the packet file, and where the
// details are.
void Receiver::summary(RcvResult result)
{
    if (quiet_ && result == RcvResult::Ok)
        return;
    int received = delivery_ ? delivery_->delivered() : 0;
    std::string line =
        "morvrcv: received " + std::to_string(received) + " file(s) from " + log_safe(packet_name_);
    if (consumed_ && aside_ && aside_->stretches() > 0)
        line += ", set aside " + std::to_string(aside_->stretches()) + " stretch(es) in " +
                aside_->path();
    if (consumed_ && dropped_ > 0)
        line += ", dropped " + std::to_string(dropped_) + " stretch(es)";
    if (!consumed_)
        line += ", then stopped: " + log_safe(packet_name_) + " is left for the next call";
    if (result != RcvResult::Ok)
        line += " (status " + std::to_string(exit_status(result)) + ")";
    line += logged_ ? std::string(" - see ") + LOG_FILE
                    : std::string("; ") + LOG_FILE + " could not be opened";
    std::printf("%s\n", line.c_str());
}

// The inbound directory never holds the network software's files: in a
// network directory a carried file could replace a packet file, a control
// file or the sender's record, whatever it is named.
RcvResult Receiver::check_layout()
{
    SenderConfig cfg;
    std::string why;
    host::Status error;
    std::vector<std::string> nets;
    if (read_sender_config(fs_, &cfg, &why, &error) == CfgRead::Read)
        nets.assign(cfg.nets, cfg.nets + NET_COUNT);
    std::string which;
    host::Status st = inbound_in_network_dir(fs_, inbound_dir_, nets, &which);
    if (!st.ok()) {
        say(std::string("Couldn't read ") + NETWORKS_PATH + ": " + text(st) + " !  Terminating !");
        log_.printf("\n");
        return close_log(RcvResult::NoConfig);
    }
    if (which.empty())
        return RcvResult::Ok;
    why = "line 1 names " + which + ", where the network software keeps its files";
    log_.printf("morvsnd.cfg refused: %s !  Terminating !\n\n", why.c_str());
    RcvResult result = close_log(RcvResult::NoConfig);
    std::printf("morvsnd.cfg refused: %s !\n", why.c_str());
    return result;
}

// Closes the run log and ends the run with `result`. A log that could not
// be written fails a run that had succeeded (or set bytes aside: the log
// names them).
RcvResult Receiver::close_log(RcvResult result)
{
    if (!log_.close() &&
        (result == RcvResult::Ok || result == RcvResult::SetAside || result == RcvResult::Dropped))
        result = RcvResult::NoLog;
    return result;
}

// Says why a batch of finished files could not be delivered.
void Receiver::report_commit_failure(const host::Status &s, const std::string &failed)
{
    if (!failed.empty())
        terminate("Couldn't create " + log_safe(failed.c_str()) + " !  Terminating !", s);
    else
        terminate("Couldn't make the received files safe on disk: " + text(s) +
                  " !  Terminating !");
}

// The packet file stays for the next call: what was set aside from it this
// run is still in it, so the set-aside file goes again.
void Receiver::keep_packet_file()
{
    if (!aside_ || aside_->path().empty())
        return;
    std::string shown = aside_->path();
    host::Status st = aside_->discard();
    if (st.ok())
        log_.printf("Removed %s again: %s is kept whole\n", shown.c_str(), packet_name_);
    else
        log_.printf("Couldn't remove %s: %s (its bytes are still in %s)\n", shown.c_str(),
                    text(st).c_str(), packet_name_);
}

// Lets go of the marks of the directories this run made temporary files in.
void Receiver::end_areas()
{
    for (TempArea *area : {inbound_area_.get(), packet_area_.get()}) {
        if (!area)
            continue;
        host::Status st = area->end();
        if (!st.ok())
            log_.printf("Unable to remove the mark of this run in %s: %s\n",
                        area_name(*area).c_str(), text(st).c_str());
    }
}

// Ends the run after a failure that keeps the packet file: delivers what
// whole packets carried so far, then closes the files that are open.
RcvResult Receiver::fail(RcvResult result)
{
    std::string failed;
    host::Status committed = delivery_ ? delivery_->commit(&failed) : host::Status{};
    if (!committed.ok())
        report_commit_failure(committed, failed);
    keep_packet_file();
    end_areas();
    packet_.reset();
    log_.printf("\n");
    return close_log(result);
}

RcvResult Receiver::read_failed(const host::Status &s)
{
    terminate(format("Couldn't read %s: %s !  Terminating !", packet_name_, text(s).c_str()));
    return RcvResult::NoPacket;
}

// Why the set-aside files take no more.
std::string Receiver::cap_text() const
{
    return "the set-aside files of " +
           (aside_->dir().empty() ? std::string("the main directory") : aside_->dir()) + " hold " +
           std::to_string(aside_->usage().files) + " file(s), " +
           std::to_string(aside_->usage().bytes) + " bytes, at most " +
           std::to_string(SETASIDE_MAX_FILES) + " files and " + std::to_string(SETASIDE_MAX_BYTES) +
           " bytes";
}

// Keeps the bytes [pos, pos + n) of the packet file, `what` they are, in
// the set-aside file; beyond its cap they are dropped. One that cannot be
// written stops the setting aside, not the delivery: the packet file that
// holds those bytes is then kept for the next call.
RcvResult Receiver::set_aside(PacketSource &src, int64_t pos, int64_t n, const std::string &what)
{
    std::string where =
        std::to_string(n) + " bytes of " + packet_name_ + " from offset " + std::to_string(pos);
    if (aside_failed_) {
        log_.printf("Not set aside: %s (%s), kept in %s\n", where.c_str(), what.c_str(),
                    packet_name_);
        return RcvResult::Ok;
    }
    bool fits = false;
    host::Status st = aside_->room(n, &fits);
    if (st.ok() && !fits) {
        say("Dropped " + where + " (" + what + "): " + cap_text() + " !");
        ++dropped_;
        return RcvResult::Ok;
    }
    if (st.ok())
        st = aside_->add(src, pos, n);
    if (st.error == host::Error::Other && !aside_->opened() && delivery_ &&
        delivery_->waiting() > 0) {
        // Perhaps the open files' limit (which the host reports as no error
        // of its own), reached by the batch's own: it goes first, and its
        // files are closed.
        std::string failed;
        host::Status committed = delivery_->commit(&failed);
        if (!committed.ok()) {
            report_commit_failure(committed, failed);
            return RcvResult::NoCreate;
        }
        st = aside_->add(src, pos, n);
    }
    if (!st.ok()) {
        say("Couldn't set aside " + where + " (" + what + ") in " +
            (aside_->path().empty() ? "a file of its own" : aside_->path()) + ": " + text(st) +
            " - " + packet_name_ + " is kept for the next call !");
        aside_failed_ = true;
        return RcvResult::Ok;
    }
    log_.printf("Set aside %s in %s\n", where.c_str(), aside_->path().c_str());
    return RcvResult::Ok;
}

// Writes the payload of the sound packet `f` under the name it carries, or
// sets the packet aside when that name can never be taken. Ok to go on
// with the next packet, or a failing result (the host failed).
RcvResult Receiver::deliver(PacketSource &src, const Frame &f)
{
    std::string bare;
    bool usable = bare_carried_name(f.record.fn, &bare);
    std::string destination_path = dos::Fs::concat(inbound_dir_, bare);
    std::string shown = log_safe(destination_path.c_str());
    log_.printf("Received %s\n", log_safe(bare.c_str()).c_str());

    Refusal refusal = usable ? Refusal::None : Refusal::NamesNoFile;
    if (usable) {
        host::Status st = guard_->check(bare.c_str(), destination_path, &refusal);
        if (!st.ok()) {
            terminate("Couldn't create " + shown + ": " + text(st) + " !  Terminating !");
            return RcvResult::NoCreate;
        }
    }
    if (refusal == Refusal::None)
        return write_payload(src, f, bare, destination_path);
    log_.printf("Couldn't create %s: %s - packet set aside !\n", shown.c_str(),
                refusal_text(refusal));
    std::string what = log_safe(bare.c_str()) + ", " + std::to_string(f.record.size) +
                       " bytes, from " + std::to_string(f.wwiv.fromuser) + "@" +
                       std::to_string(f.wwiv.fromsys);
    return set_aside(src, f.pos, f.end - f.pos, what);
}

// Copies the payload of `f` into a temporary file that the delivery
// renames to `destination_path` (the inbound directory's `bare`).
RcvResult Receiver::write_payload(PacketSource &src, const Frame &f, const std::string &bare,
                                  const std::string &destination_path)
{
    std::string shown = log_safe(destination_path.c_str());
    std::unique_ptr<dos::File> out;
    std::string temp, failed;
    bool committed = false;
    host::Status created = delivery_->create(&out, &temp, &failed, &committed);
    if (!created.ok() && committed) {
        report_commit_failure(created, failed);
        return RcvResult::NoCreate;
    }
    if (!created.ok()) {
        terminate("Couldn't create " + shown + " !  Terminating !", created);
        return RcvResult::NoCreate;
    }
    const bool unnamed = temp.empty(); // held open until it is named
    std::string temp_path = out->path();
    dos::File::Copy c = src.copy_to(out.get(), f.pos + PACKET_RECORDS, f.record.size);
    host::Status revealed =
        c.read_error.ok() && c.write_error.ok() ? out->reveal() : host::Status{};
    host::Status closed = unnamed ? out->flush() : out->close();
    if (!unnamed)
        out.reset();
    if (closed.ok())
        closed = revealed;
    host::Status write_error = !c.write_error.ok() ? c.write_error : closed;
    if (c.read_error.ok() && write_error.ok()) {
        host::Status added = unnamed
                                 ? delivery_->add_open(std::move(out), destination_path, &failed)
                                 : delivery_->add(temp, temp_path, destination_path, &failed);
        if (!added.ok()) {
            report_commit_failure(added, failed);
            return RcvResult::NoCreate;
        }
        return RcvResult::Ok;
    }
    out.reset(); // an unnamed file goes with its handle
    if (!unnamed)
        delivery_->discard(temp);
    if (!write_error.ok()) {
        terminate("Couldn't write " + shown + ": " + text(write_error) +
                  " - not delivered !  Terminating !");
        return RcvResult::NoCreate;
    }
    terminate(format("Couldn't read %s: %s - %s not delivered !  Terminating !", packet_name_,
                     text(c.read_error).c_str(), log_safe(bare.c_str()).c_str()));
    return RcvResult::NoPacket;
}

// Names in the log every packet made out in the damage [pos, end), so
// that the sysop can ask for the files again.
void Receiver::name_found(PacketSource &src, int64_t pos, int64_t end)
{
    host::Status st = scan_stretch(src, pos, end, [&](const FoundPacket &p) {
        if (p.cut) {
            log_.printf("  it held a packet header, from %u@%u, at offset %" PRId64 " (%s)\n",
                        p.wwiv.fromuser, p.wwiv.fromsys, p.pos, found_state(p));
            return host::Status{};
        }
        log_.printf("  it held %s, %" PRId32 " bytes, from %u@%u, at offset %" PRId64 " (%s)\n",
                    shown_carried_name(p.record).c_str(), p.record.size, p.wwiv.fromuser,
                    p.wwiv.fromsys, p.pos, found_state(p));
        return host::Status{};
    });
    if (!st.ok())
        log_.printf("  (what it held could not be read: %s)\n", text(st).c_str());
}

// Reads the packet file from `pos` to its end. Ok when every byte of it is
// delivered or set aside, or a failing result that keeps the packet file.
RcvResult Receiver::packet_loop(PacketSource &src, int64_t pos)
{
    RcvResult result = RcvResult::Ok;
    WalkTally tally;
    host::Status read = walk_packet_file(src, pos, &tally, [&](const Step &step) {
        const Frame &f = step.frame;
        if (f.state != FrameState::NoHeader)
            log_.printf("Packet to %u@%u, from %u@%u, %" PRIu32 " bytes\n", f.wwiv.touser,
                        f.wwiv.tosys, f.wwiv.fromuser, f.wwiv.fromsys, f.wwiv.length);
        if (step.packet && f.by_size)
            log_.printf("Packet of %s: length %" PRIu32 " is damaged, its size %" PRId32
                        " frames it\n",
                        shown_carried_name(f.record).c_str(), f.wwiv.length, f.record.size);
        if (step.packet) {
            result = deliver(src, f);
            return result == RcvResult::Ok;
        }
        log_.printf("%s\n", damage_text(f, src.size(), Wording::Log, packet_name_).c_str());
        std::string what = f.state == FrameState::NoHeader
                               ? std::string("damaged, of no known system")
                               : "damaged, from " + std::to_string(f.wwiv.fromuser) + "@" +
                                     std::to_string(f.wwiv.fromsys);
        result = set_aside(src, step.pos, step.end - step.pos, what);
        if (result == RcvResult::Ok)
            name_found(src, step.pos, step.end);
        return result == RcvResult::Ok;
    });
    if (result != RcvResult::Ok)
        return result;
    return read.ok() ? RcvResult::Ok : read_failed(read);
}

// Opens the packet file and takes its lock, as the network software locks
// the files it writes, so that nothing is appended to it while it is read,
// and no second receiver reads it at the same time. Ok with packet_ open
// (locked, or on a file system without locks not); Ok with packet_ null
// when another run consumed the file while this one waited for it; or a
// failing result, logged.
RcvResult Receiver::open_packet_file()
{
    int waited = 0, renamed = 0;
    for (;;) {
        // A host with share modes says Busy at the open while a program
        // that shares nothing (the network software writing) has it open.
        dos::Locked locked;
        host::Status st =
            fs_.open_locked(packet_name_, dos::Mode::ReadBin, dos::Whose::Anybody, &locked);
        if (!st.ok() && !locked.opened && waited > 0)
            return RcvResult::Ok; // gone with the run it waited for
        if (!st.ok() && !locked.opened)
            return given_up(format("Couldn't read %s !  Terminating !", packet_name_), st);
        // A host that cannot say which file the name holds now would keep
        // this run asking for ever: the packet file stays for the next call.
        if (!st.ok())
            return given_up(
                format("Couldn't read %s: %s !  Terminating !", packet_name_, text(st).c_str()));
        if (locked.hold == dos::Hold::Held || locked.hold == dos::Hold::Unguarded) {
            hold(&locked);
            return RcvResult::Ok;
        }
        if (locked.hold == dos::Hold::Gone && ++renamed > PACKET_RENAMED_MAX)
            return given_up(format("Couldn't read %s: it went to another file %d times while it "
                                   "was opened !  Terminating !",
                                   packet_name_, PACKET_RENAMED_MAX));
        if (locked.hold == dos::Hold::Gone)
            continue; // the name went to another file while this run waited
        if (waited >= PACKET_LOCK_WAIT_MS)
            return given_up(format("%s is locked by another program: left for the next call !  "
                                   "Terminating !",
                                   packet_name_));
        if (waited == 0) {
            log_.printf("Waiting for another program to let go of %s\n", packet_name_);
            // For whoever watches the log meanwhile; a log that cannot be
            // written fails the run when it is closed.
            (void)log_.flush();
        }
        fs_.host().sleep_ms(LOCK_POLL_MS);
        waited += LOCK_POLL_MS;
    }
}

// Keeps the packet file that open_locked gave: locked, or on a file system
// without locks read all the same, which the log says.
void Receiver::hold(dos::Locked *locked)
{
    if (locked->hold == dos::Hold::Unguarded)
        log_.printf("Couldn't lock %s: %s - read without a lock\n", packet_name_,
                    text(locked->lock_error).c_str());
    packet_ = std::move(locked->file);
}

// Ends the opening of the packet file: the packet file stays.
RcvResult Receiver::given_up(const std::string &line, const host::Status &reason)
{
    terminate(line, reason);
    log_.printf("\n");
    return RcvResult::NoPacket;
}

// Removes the packet file once everything in it is delivered or set aside:
// the inbound processor keeps appending to the same file, so leaving it
// would deliver every earlier file again. Only the ordinary file that was
// read is removed. Ok, or the failing result when it stays.
RcvResult Receiver::consume_packet_file()
{
    dos::Found now; // what the name holds now, a link not followed
    host::Status st = fs_.stat(packet_name_, dos::Accept::Anything, dos::Links::Stop, &now);
    if (st.ok() && now.info.kind != host::Kind::File) {
        terminate(format("%s is not an ordinary file: not removed !  Terminating !", packet_name_));
        return RcvResult::NoPacket;
    }
    if (st.ok() && packet_id_ && *packet_id_ != now.info.id) {
        // Another file has taken the name since: it was not read, so it stays.
        log_.printf("%s was replaced during the run: the new one is left\n", packet_name_);
        return RcvResult::Ok;
    }
    host::Status removed = st.ok() ? fs_.remove(packet_name_) : st;
    if (removed.not_found())
        return RcvResult::Ok;
    if (!removed.ok()) {
        // Every file is delivered, but the next call would deliver them all
        // again over whatever arrives later: the sysop must see to it.
        terminate(
            format("Couldn't remove %s: %s !  Terminating !", packet_name_, text(removed).c_str()));
        return RcvResult::NoPacket;
    }
    return RcvResult::Ok;
}

RcvResult Receiver::run(const char *net_arg)
{
    RcvResult result = unpack(net_arg);
    summary(result);
    return result;
}

// The run in its phases. Each phase before the packet file is open ends
// the run itself when it fails; after it, a failure keeps the packet file.
RcvResult Receiver::unpack(const char *net_arg)
{
    RcvResult result = open_log();
    if (result == RcvResult::Ok)
        result = read_configuration();
    if (result == RcvResult::Ok)
        result = read_network_record(net_arg);
    if (result != RcvResult::Ok)
        return result;
    RcvResult opened = open_packet_file();
    if (opened != RcvResult::Ok)
        return close_log(opened);
    if (!packet_)
        return unpacked_meanwhile();
    int64_t size = 0;
    host::Status sized = packet_->size(&size);
    if (!sized.ok())
        return fail(read_failed(sized));
    prepare_areas();
    clean_leftovers();
    RcvResult read = read_until_stable(size);
    if (read == RcvResult::Ok)
        read = commit();
    if (read != RcvResult::Ok)
        return fail(read);
    return finish();
}

RcvResult Receiver::open_log()
{
    host::Status opened = log_.open(fs_);
    if (!opened.ok()) {
        std::printf("Unable to open %s !  Terminating.\n", LOG_FILE);
        std::printf("%s\n", reason_line(text(opened)).c_str());
        return RcvResult::NoLog;
    }
    logged_ = true;
    // Spelled so since the first version: sysops' scripts match the text.
    log_.banner("** Incomming morv packet at %X on %x **\n");
    return RcvResult::Ok;
}

// Line 1 of morvsnd.cfg: the inbound directory.
RcvResult Receiver::read_configuration()
{
    std::string why;
    host::Status error;
    CfgRead cfg = read_receiver_config(fs_, &inbound_dir_, &why, &error);
    if (cfg == CfgRead::Refused) {
        // A line that cannot be meant would unpack into the wrong directory.
        log_.printf("morvsnd.cfg refused: %s !  Terminating !\n\n", why.c_str());
        RcvResult result = close_log(RcvResult::NoConfig);
        std::printf("morvsnd.cfg refused: %s !\n", why.c_str());
        return result;
    }
    if (cfg != CfgRead::Read) {
        std::string reason = reason_line(text(error));
        log_.printf("morvsnd.cfg not found.  Terminating...\n%s\n\n", reason.c_str());
        RcvResult result = close_log(RcvResult::NoConfig);
        std::printf("morvsnd.cfg not found.  Terminating...\n%s\n", reason.c_str());
        return result;
    }
    inbound_area_ = std::make_unique<TempArea>(fs_, inbound_dir_);
    delivery_ = std::make_unique<Delivery>(fs_, *inbound_area_);
    return RcvResult::Ok;
}

// The record of the network the packet file came from, then the check
// that the inbound directory is none of the network software's.
RcvResult Receiver::read_network_record(const char *net_arg)
{
    net_networks_rec network;
    int16_t netnum = parse_netnum(net_arg);
    host::Status found = get_net_info(fs_, netnum, &network);
    if (!found.ok()) {
        std::string reason = reason_line(net_info_missing(fs_, net_arg, netnum, found));
        log_.printf("Unable to open network data file - terminating !\n%s\n\n", reason.c_str());
        std::printf("\nUnable to open network data file !\n%s\n", reason.c_str());
        return close_log(RcvResult::NoConfig);
    }
    RcvResult layout = check_layout();
    if (layout != RcvResult::Ok)
        return layout;
    std::string network_name(network.name, strnlen(network.name, sizeof network.name));
    tell(format("MORVRCV is processing %s packet %s", network_name.c_str(), packet_name_));
    log_.printf("Processing %s packet %s\n", network_name.c_str(), packet_name_);
    return RcvResult::Ok;
}

// Another run consumed the packet file while this one waited for it.
RcvResult Receiver::unpacked_meanwhile()
{
    log_.printf("%s was unpacked by another run meanwhile: nothing left to do\n", packet_name_);
    consumed_ = true;
    log_.printf("** Done ! **\n\n");
    return close_log(RcvResult::Ok);
}

// The guard against overwriting, the set-aside file, and the directories
// temporary files are made in: the inbound directory, and the packet
// file's when that is another.
void Receiver::prepare_areas()
{
    dos::Found found;
    if (fs_.stat(packet_name_, dos::Accept::Anything, dos::Links::Follow, &found).ok())
        packet_id_ = found.info.id;
    guard_ = std::make_unique<Guard>(fs_, inbound_dir_, packet_name_);
    bool one_dir = guard_->inbound_is_packet_dir();
    if (!one_dir)
        packet_area_ = std::make_unique<TempArea>(fs_, dos::Fs::dir_prefix_of(packet_name_));
    aside_ =
        std::make_unique<SetAside>(fs_, packet_name_, one_dir ? *inbound_area_ : *packet_area_);
}

// What a stopped run left is harmless (hidden, and never delivered): a
// clean-up that fails is said, and the run goes on.
void Receiver::clean_leftovers()
{
    int removed = 0;
    std::vector<std::string> unclean;
    for (TempArea *area : {inbound_area_.get(), packet_area_.get()}) {
        if (!area)
            continue;
        TempArea::Cleaned c = area->clean();
        removed += c.removed;
        if (!c.error.ok())
            unclean.push_back("Unable to remove the unfinished files of an interrupted run in " +
                              area_name(*area) + ": " + text(c.error) + "\n");
    }
    if (removed > 0)
        log_.printf("Removed %d unfinished file(s) left by an interrupted run\n", removed);
    for (const std::string &line : unclean)
        log_.printf("%s", line.c_str());
}

// Reads the packet file to its end, then again from there for as long as
// it grew meanwhile. The lock keeps the network software from appending;
// a writer that takes no lock may have, and what it added is read too.
RcvResult Receiver::read_until_stable(int64_t size)
{
    int64_t pos = 0;
    for (;;) {
        FileSource src(packet_.get(), size);
        RcvResult s = packet_loop(src, pos);
        if (s != RcvResult::Ok)
            return s;
        pos = size;
        int64_t now = 0;
        host::Status st = packet_->size(&now);
        if (!st.ok())
            return read_failed(st);
        if (now == size)
            return RcvResult::Ok;
        if (now < size) {
            terminate(format("%s was cut short during the run: left for the next call !  "
                             "Terminating !",
                             packet_name_));
            return RcvResult::NoPacket;
        }
        log_.printf("%" PRId64 " bytes were added to %s during the run\n", now - size,
                    packet_name_);
        size = now;
    }
}

// Makes what was delivered and set aside durable under its names.
RcvResult Receiver::commit()
{
    if (aside_failed_) {
        terminate(format("Delivering the sound packets; %s is kept for what could not be set "
                         "aside !  Terminating !",
                         packet_name_));
        return RcvResult::NoCreate;
    }
    std::string failed;
    host::Status committed = delivery_->commit(&failed);
    if (!committed.ok()) {
        report_commit_failure(committed, failed);
        return RcvResult::NoCreate;
    }
    host::Status kept = aside_->finish();
    if (!kept.ok()) {
        say("Couldn't make " + aside_->path() + " safe on disk: " + text(kept) + " - " +
            packet_name_ + " is kept for the next call !  Terminating !");
        return RcvResult::NoCreate;
    }
    return RcvResult::Ok;
}

// Everything is delivered or set aside: the packet file goes, and the log
// says how the run ended.
RcvResult Receiver::finish()
{
    end_areas();
    // A run log that cannot be written fails the run, and a failed run
    // leaves the packet file for the next one: find out before it goes.
    if (!log_.flush().ok()) {
        keep_packet_file();
        packet_.reset();
        return close_log(RcvResult::NoLog);
    }
    // Removed under its lock, then let go.
    RcvResult consumed = consume_packet_file();
    packet_.reset();
    if (consumed != RcvResult::Ok) {
        keep_packet_file();
        log_.printf("\n");
        return close_log(consumed);
    }
    consumed_ = true;
    if (dropped_ > 0) {
        std::string kept_too;
        if (aside_->stretches() > 0)
            kept_too =
                ", " + std::to_string(aside_->stretches()) + " set aside in " + aside_->path();
        log_.printf("** Done, %d dropped%s ! **\n\n", dropped_, kept_too.c_str());
        return close_log(RcvResult::Dropped);
    }
    if (aside_->stretches() > 0) {
        log_.printf("** Done, %d set aside in %s ! **\n\n", aside_->stretches(),
                    aside_->path().c_str());
        return close_log(RcvResult::SetAside);
    }
    log_.printf("** Done ! **\n\n");
    return close_log(RcvResult::Ok);
}

} // namespace

RcvResult receive_packet_file(host::Host &h, const char *packet_file, const char *net_arg,
                              bool quiet)
{
    Receiver r(h, packet_file, quiet);
    return r.run(net_arg);
}

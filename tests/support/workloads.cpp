/*
 * Builds known sender and receiver directories, on disk or in memory, and judges what a run left
 * there, including a run stopped halfway. make_sender_bbs() and make_receiver_bbs() return a
 * record of what they wrote; check_sender() and check_receiver() compare the tree with that record
 * and collect every problem instead of stopping at the first. Tree hides which kind of storage is
 * used, and Scratch provides the empty root and runs the programs in it. The order is fresh(),
 * make, run, check.
 */
#include "workloads.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include "host/host.h"
#else
#include <sys/stat.h>
#endif

#include "mem_host.h"

namespace fs = std::filesystem;

namespace fi {

// A null mem_ means the real file system; the other Tree methods here choose by the same test.
void Tree::write(const std::string &path, const std::string &bytes) const
{
    if (mem_)
        mem_->put(path, bytes);
    else
        th::write_file(path, bytes);
}

void Tree::make_dir(const std::string &path) const
{
    if (mem_)
        mem_->make_dirs(path);
    else
        th::make_dir(path);
}

bool Tree::exists(const std::string &path) const
{
    return mem_ ? mem_->exists(path) : th::exists(path);
}

std::string Tree::read(const std::string &path) const
{
    return mem_ ? mem_->get(path) : th::read_file(path);
}

std::map<std::string, std::string> Tree::snapshot(const std::string &root) const
{
    if (!mem_)
        return fi::snapshot(root);
    std::map<std::string, std::string> out;
    // Names ending in '/', '|' or '@' are left out, to match the disk branch, which keeps regular
    // files only.
    for (const auto &e : mem_->tree(root))
        if (!e.first.empty() && e.first.back() != '/' && e.first.back() != '|' &&
            e.first.back() != '@')
            out.insert(e);
    return out;
}

namespace {

// Takes the highest byte first, so 31 00 read as two bytes gives 0x31 = 49. The caller must make
// sure that the bytes exist.
uint32_t get_le(const std::string &b, size_t at, int bytes)
{
    uint32_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | static_cast<unsigned char>(b[at + static_cast<size_t>(i)]);
    return v;
}

// compare() clips to the length of `s`, so a string shorter than the prefix is simply unequal.
bool starts_with(const std::string &s, const std::string &prefix)
{
    return s.compare(0, prefix.size(), prefix) == 0;
}

} // namespace

// Splits packet bytes by the length field alone. A packet is a 24-byte header with tosys at 0,
// fromsys at 4 and the length at 18, then 49 bytes of file record (name 13, size 4, seal 32), then
// the payload from offset 73. A payload of 100 bytes therefore has length 149 and takes 173 bytes
// in the file.
LengthFramed walk(const std::string &bytes)
{
    LengthFramed w;
    size_t pos = 0, size = bytes.size();
    while (pos + 24 <= size) {
        uint32_t length = get_le(bytes, pos + 18, 4);
        // A packet that runs past the end is not counted; its bytes become the tail.
        if (pos + 24 + static_cast<size_t>(length) > size)
            break;
        Packet p;
        p.tosys = static_cast<uint16_t>(get_le(bytes, pos, 2));
        p.fromsys = static_cast<uint16_t>(get_le(bytes, pos + 4, 2));
        if (length >= 49) {
            // The name field is 13 bytes padded with NULs. `fn` keeps all of them for the seal
            // check below, while p.fn stops at the first NUL.
            std::string fn = bytes.substr(pos + 24, 13);
            p.fn = fn.substr(0, fn.find('\0'));
            int32_t psize = static_cast<int32_t>(get_le(bytes, pos + 37, 4));
            // The size is stated twice, here and through the length, and both must agree. If they
            // do not, the payload stays empty but the walk goes on, since the length still gives
            // the next packet's place.
            if (psize < 0 || static_cast<uint32_t>(psize) != length - 49)
                w.consistent = false;
            else
                p.payload = bytes.substr(pos + 73, static_cast<size_t>(psize));
            // Seals the same name and payload afresh and compares only the 32 bytes at offset 41,
            // so the header's fields play no part.
            p.sealed_right = bytes.compare(pos + 41, 32, th::sealed(fn, p.payload), 41, 32) == 0;
        } else {
            // Too short for a file record: the packet is still added, with an empty name.
            w.consistent = false;
        }
        w.packets.push_back(p);
        pos += 24 + static_cast<size_t>(length);
    }
    // whole_bytes and tail always add up to the size of the input.
    w.whole_bytes = static_cast<int64_t>(pos);
    w.tail = static_cast<int64_t>(size - pos);
    return w;
}

// Only files are recorded, so a directory that was added or removed without files in it does not
// show.
std::map<std::string, std::string> snapshot(const std::string &root)
{
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
        if (!it->is_regular_file())
            continue;
        std::string rel = fs::relative(it->path(), root).generic_string();
        out[rel] = th::read_file(it->path().string());
    }
    return out;
}

// ---- Sender ----------------------------------------------------------------------------

namespace {

// The node all workload messages come from; check_sender() expects it as fromsys in each packet.
const int16_t ORG_NODE = 1;

// The content of a workload's file: made once, for the thousands of runs.
const std::string &content(size_t n, unsigned seed)
{
    // Keyed by size and seed. References handed out stay valid because a map does not move its
    // elements when it grows.
    static std::map<std::pair<size_t, unsigned>, std::string> made;
    auto it = made.find({n, seed});
    if (it == made.end())
        it = made.emplace(std::make_pair(n, seed), th::pattern_bytes(n, seed)).first;
    return it->second;
}

// Relative paths of the regular files under `root`.
std::vector<std::string> file_names(const std::string &root)
{
    // Names only: the files are not read, which spares the megabytes that snapshot() would load.
    std::vector<std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file())
            out.push_back(fs::relative(it->path(), root).generic_string());
    return out;
}

} // namespace

std::vector<std::string> Tree::file_names(const std::string &root) const
{
    // The fi:: is needed: inside this method a plain file_names would find the member and not the
    // function for the disk.
    if (!mem_)
        return fi::file_names(root);
    std::vector<std::string> out;
    // The memory host is listed one level at a time, so directories are entered by recursion and
    // their names put in front: net1 and callout.net become net1/callout.net.
    for (const std::string &name : mem_->names(root)) {
        const std::string path = root + "/" + name;
        if (mem_->is_file(path))
            out.push_back(name);
        else if (mem_->is_dir(path))
            for (const std::string &below : file_names(path))
                out.push_back(name + "/" + below);
    }
    return out;
}

namespace {

// A whole packet that stands in net1/p59.net before the run and has to be still there, unchanged,
// afterwards.
std::string old_packet()
{
    th::NetHeader h;
    h.tosys = 5;
    h.fromsys = ORG_NODE;
    return th::packet("OLD.DAT", th::pattern_bytes(100, 99), h);
}

} // namespace

std::vector<size_t> standard_sender_sizes()
{
    // The position matters as much as the size: index 3, the file of 2097157 bytes, is routed
    // through the alias, and index 5 lies outside the spool directory.
    return {0, 513, 40000, (2u << 20) + 5, 300000, 70000, 1};
}

// Gives the pair of numbers that ties a send record to one particular file. On failure *a and *b
// are left as they were.
bool Tree::identity(const std::string &path, uint64_t *a, uint64_t *b) const
{
    if (mem_) {
        host::Info info;
        if (!mem_->info(path, true, &info).ok())
            return false;
        *a = info.id.a;
        *b = info.id.b;
        return true;
    }
#ifdef _WIN32
    // The file's identity as the host gives it: Windows has no device and
    // inode numbers of its own to read here.
    host::Info info;
    if (!host::system_host().info(path, true, &info).ok())
        return false;
    *a = info.id.a;
    *b = info.id.b;
#else
    struct stat st;
    if (stat(path.c_str(), &st) != 0)
        return false;
    *a = static_cast<uint64_t>(st.st_dev);
    *b = static_cast<uint64_t>(st.st_ino);
#endif
    return true;
}

// The record that names a packet file and the length to cut it back to. It has 36 bytes: 8 fixed
// ones, the identity at 8 and 16, the length at 24 and a hash at 32. The packet file must exist
// already, or the result is empty.
std::string send_record_bytes(const std::string &packet_file, uint64_t length, const Tree &tree)
{
    uint64_t id_a = 0, id_b = 0;
    if (!tree.identity(packet_file, &id_a, &id_b))
        return "";
    auto le64 = [](uint64_t v) {
        std::string out(8, '\0');
        for (int i = 0; i < 8; ++i)
            out[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
        return out;
    };
    std::string r = "MVSR" + th::le16(1) + th::le16(0) + le64(id_a) + le64(id_b) + le64(length);
    uint32_t h = 2166136261u; // FNV-1a
    // Covers the 32 bytes before the hash. The cast keeps bytes from 0x80 up from being
    // sign-extended into the upper bits.
    for (char c : r)
        h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
    return r + th::le32(h);
}

SenderBbs make_sender_bbs(const std::string &root, const std::vector<size_t> &sizes,
                          const Tree &tree)
{
    SenderBbs b;
    b.root = root;
    b.tree = tree;
    b.nets = {"net1", "net2", "net3"};
    tree.write(root + "/morvsnd.cfg", "inbound/\r\nspool/\r\nnet1/\r\nnet2/\r\nnet3/\r\n");
    // Network 4 has no directory, so its alias is not usable; 2/9 is.
    tree.write(root + "/alias.net", "1/1,1/2\r\n3/7,4/1,2/9\r\n");
    tree.write(root + "/net1/callout.net", "");
    tree.write(root + "/net2/callout.net", "");
    tree.make_dir(root + "/net3");
    b.old_packets = old_packet();
    th::NetHeader torn;
    torn.tosys = 5;
    torn.fromsys = ORG_NODE;
    // The whole packet would take 24 + 49 + 2000 = 2073 bytes. Cut at 773, it has its header and
    // file record complete but only 700 bytes of payload.
    b.torn = th::packet("TORN.DAT", th::pattern_bytes(2000, 98), torn).substr(0, 773);
    // Has to come before the record, which is made from the identity of this file.
    tree.write(root + "/net1/p59.net", b.old_packets + b.torn);
    // As a run stopped in the middle of that packet leaves it: the record of
    // the file it appended to, and the length to cut it back to.
    tree.write(root + "/net1/morvsnd.rec",
               send_record_bytes(root + "/net1/p59.net", b.old_packets.size(), tree));
    tree.write(root + "/spool/NOTES.TXT", "left by the game\r\n");
    // One file lies outside the spool directory: index 5 if there are that many, otherwise the
    // last, so index 2 of three.
    size_t outside = sizes.size() > 5 ? 5 : sizes.size() - 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
        Queued q;
        char name[32], header[32];
        // The modulo keeps the number at four digits, which makes names of 12 characters that fit
        // the 13-byte field with its NUL. Names repeat from the 10001st file on.
        std::snprintf(name, sizeof name, "FILE%04zu.DAT", i % 10000);
        std::snprintf(header, sizeof header, "M%04zu.MSG", i % 10000);
        q.header = header;
        q.name = name;
        q.file = (i == outside ? "league/" : "spool/") + q.name;
        // The seed differs for each file, so two files of equal size still differ and a mix-up
        // shows.
        q.content = content(sizes[i], static_cast<unsigned>(i + 1));
        int16_t dest_net, dest_node;
        // Sets the address in the header and, apart from it, the network and system where the
        // packet must end up. Of seven files, 0, 1, 4 and 6 go to 1/5, 2 and 5 go to 2/6, and 3 is
        // addressed to 3/7, which the alias line turns into 2/9. This test comes first, so index
        // 11, which fits both conditions, takes the alias.
        if (i % 4 == 3) {
            dest_net = 3, dest_node = 7, q.net = 2, q.tosys = 9;
        } else if (i % 3 == 2) {
            dest_net = 2, dest_node = 6, q.net = 2, q.tosys = 6;
        } else {
            dest_net = 1, dest_node = 5, q.net = 1, q.tosys = 5;
        }
        tree.write(root + "/" + q.file, q.content);
        tree.write(root + "/spool/" + q.header,
                   th::fido_header(q.file, dest_net, dest_node, ORG_NODE));
        b.queued.push_back(q);
    }
    return b;
}

// Judges a directory after any number of runs, finished or stopped. The packet files come first,
// because the count of good copies found there decides afterwards whether a message whose header
// is gone was lost.
SenderState check_sender(const SenderBbs &bbs, bool torn_allowed)
{
    SenderState st;
    auto problem = [&](const std::string &what) { st.problems.push_back(what); };
    std::map<std::string, const Queued *> by_name;
    for (const Queued &q : bbs.queued)
        by_name[q.name] = &q;

    for (size_t i = 0; i < bbs.nets.size(); ++i) {
        int net = static_cast<int>(i + 1);
        std::string path = bbs.root + "/" + bbs.nets[i] + "/p59.net";
        // Network 1 had a packet file from the start, so it may not vanish; the others get one
        // only when something is sent.
        if (!bbs.tree.exists(path)) {
            if (net == 1)
                problem("net1/p59.net is gone");
            continue;
        }
        if (net == 3) {
            problem("a packet file was written for the unconnected network 3");
            continue;
        }
        std::string bytes = bbs.tree.read(path);
        // What the next run cuts back, by the record a stopped run left.
        std::string rec = bbs.tree.read(bbs.root + "/" + bbs.nets[i] + "/morvsnd.rec");
        // The first 24 bytes hold the fixed part and the identity, so the length of 0 passed here
        // does not matter. A record of some other file is ignored.
        if (rec.size() == 36 &&
            rec.compare(0, 24, send_record_bytes(path, 0, bbs.tree), 0, 24) == 0) {
            uint64_t length = 0;
            for (int k = 7; k >= 0; --k)
                length =
                    (length << 8) | static_cast<unsigned char>(rec[24 + static_cast<size_t>(k)]);
            // Building the whole record again from the length read also checks its hash. If the
            // length equals the file's size there is nothing to cut.
            if (rec == send_record_bytes(path, length, bbs.tree) && length < bytes.size()) {
                st.tails[bbs.nets[i]] = static_cast<int64_t>(bytes.size() - length);
                st.cut_to[bbs.nets[i]] = static_cast<int64_t>(length);
                // The state that make_sender_bbs() set up is accepted even without torn_allowed:
                // the run may have stopped before it touched network 1.
                if (!torn_allowed && !(net == 1 && bytes == bbs.old_packets + bbs.torn))
                    problem(bbs.nets[i] + "/p59.net ends with " +
                            std::to_string(bytes.size() - length) + " bytes beyond its record");
                // Does what the next run would do, so that the checks below see only the bytes
                // that will last.
                bytes.resize(length);
            }
        }
        std::string front = net == 1 ? bbs.old_packets : "";
        // Also catches a file that is now shorter than its old packets, and so makes the substr()
        // below valid.
        if (bytes.compare(0, front.size(), front) != 0) {
            problem(bbs.nets[i] + "/p59.net lost the packets that were in it");
            continue;
        }
        LengthFramed w = walk(bytes.substr(front.size()));
        if (!w.consistent)
            problem(bbs.nets[i] + "/p59.net holds a packet whose size and length disagree");
        // Torn bytes are tolerated only under a record; without one the next run would not know
        // where to cut.
        if (w.tail != 0)
            problem(bbs.nets[i] + "/p59.net ends with " + std::to_string(w.tail) +
                    " bytes of a torn packet that no record covers");
        for (const Packet &p : w.packets) {
            auto it = by_name.find(p.fn);
            if (it == by_name.end()) {
                problem(bbs.nets[i] + "/p59.net carries an unknown file '" + p.fn + "'");
                continue;
            }
            const Queued &q = *it->second;
            // Route, content and seal must all be right before a packet counts as a copy. A second
            // good copy is not a problem here, it only raises the count.
            if (q.net != net || p.tosys != q.tosys || p.fromsys != ORG_NODE)
                problem(p.fn + " went the wrong way (network " + std::to_string(net) + ", system " +
                        std::to_string(p.tosys) + ")");
            else if (p.payload != q.content)
                problem(p.fn + " is in a packet with other bytes than the file's");
            else if (!p.sealed_right)
                problem(p.fn + " is in a packet whose file record is not sealed right");
            else
                ++st.copies[p.fn];
        }
    }

    // The rule that nothing gets lost: either the header is still queued and its file intact, or
    // the header is gone and at least one good packet carries the file. Both together are
    // accepted, as after a stop between appending and deleting.
    for (const Queued &q : bbs.queued) {
        bool header = bbs.tree.exists(bbs.root + "/spool/" + q.header);
        bool file_there = bbs.tree.exists(bbs.root + "/" + q.file);
        if (header) {
            st.still_queued.push_back(q.header);
            if (!file_there || bbs.tree.read(bbs.root + "/" + q.file) != q.content)
                problem("LOST: " + q.header + " is still queued but " + q.file +
                        " is gone or changed");
        } else if (st.copies[q.name] == 0) {
            problem("LOST: " + q.header + " is gone and no whole packet carries " + q.name);
        }
        // A file outside the spool directory has to survive with its bytes unchanged, even once it
        // has been sent.
        if (!starts_with(q.file, "spool/") &&
            (!file_there || bbs.tree.read(bbs.root + "/" + q.file) != q.content))
            problem(q.file + " lies outside the spool directory and was changed");
    }

    // Nothing where it does not belong.
    std::map<std::string, bool> allowed = {{"morvsnd.cfg", true},      {"alias.net", true},
                                           {"morvsnd.log", true},      {"net1/callout.net", true},
                                           {"net2/callout.net", true}, {"net1/p59.net", true},
                                           {"net2/p59.net", true},     {"spool/NOTES.TXT", true}};
    // The list only permits files; whether one of them may be missing was decided above.
    for (const Queued &q : bbs.queued) {
        allowed["spool/" + q.header] = true;
        allowed[q.file] = true;
    }
    // Records a run leaves for the next to cut back by (judged above).
    allowed["net1/morvsnd.rec"] = true;
    allowed["net2/morvsnd.rec"] = true;
    // The scratch listing of the spool: the caller judges it.
    allowed[".morvsnd.lst"] = true;
    st.listing_left = bbs.tree.exists(bbs.root + "/.morvsnd.lst");
    // The file a run tries deletions in the spool with: the caller judges it.
    allowed["spool/.morvsnd.tst"] = true;
    st.probe_left = bbs.tree.exists(bbs.root + "/spool/.morvsnd.tst");
    for (const std::string &f : bbs.tree.file_names(bbs.root))
        if (!allowed.count(f))
            problem("unexpected file " + f);
    return st;
}

// Returns the lines from the last banner to the end, so that entries of earlier runs do not mix
// in. Without a banner the result is empty.
std::vector<std::string> last_run_log(const std::string &log_path, const std::string &banner_start,
                                      const Tree &tree)
{
    std::vector<std::string> lines = th::log_lines(tree.read(log_path));
    size_t from = lines.size();
    // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
    // log skips the loop.
    for (size_t i = lines.size(); i-- > 0;)
        if (starts_with(lines[i], banner_start)) {
            from = i;
            break;
        }
    return std::vector<std::string>(lines.begin() + static_cast<long>(std::min(from, lines.size())),
                                    lines.end());
}

// ---- Receiver --------------------------------------------------------------------------

std::vector<size_t> standard_receiver_sizes()
{
    // Index 2 (512 bytes) and index 6 (1000 bytes) get the same file name in make_receiver_bbs();
    // their different sizes show which one arrived.
    return {0, 1, 512, 513, 40000, (2u << 20) + 7, 1000, 70000};
}

ReceiverBbs make_receiver_bbs(const std::string &root, const std::vector<size_t> &sizes,
                              bool damaged, const Tree &tree)
{
    ReceiverBbs b;
    b.root = root;
    b.tree = tree;
    b.packet_arg = "net/temp59.net";
    tree.write(root + "/morvsnd.cfg", "inbound/\r\nspool/\r\n");
    tree.write(root + "/data/networks.dat", th::networks_dat({"LEAGUENET"}));
    for (size_t i = 0; i < sizes.size(); ++i) {
        Packet p;
        // The seventh packet carries the third one's name again: the later wins.
        size_t name_of = i == 6 ? 2 : i;
        char name[16];
        std::snprintf(name, sizeof name, "R%04zu.DAT", name_of % 10000);
        p.fn = name;
        p.payload = content(sizes[i], static_cast<unsigned>(100 + i));
        p.tosys = 1;
        p.fromsys = 2;
        b.packet_bytes += th::packet(p.fn, p.payload);
        b.packets.push_back(p);
        std::string bad;
        // The damage sits between good packets, so those behind it must still be found. The first
        // piece is a whole packet of 173 bytes with the name .NONAME.
        if (damaged && i == 2)
            bad = th::packet(".NONAME", content(100, 7));
        // Only 200 bytes of a packet whose header announces 5049 after itself, so the good packets
        // that follow begin inside the announced length.
        if (damaged && i == 3)
            bad = th::packet("TORN.DAT", content(5000, 8)).substr(0, 200);
        b.packet_bytes += bad;
        // The damaged pieces in file order and without a gap: for both, 173 + 200 = 373 bytes, the
        // exact content expected of the file set aside.
        b.aside_bytes += bad;
    }
    tree.write(root + "/" + b.packet_arg, b.packet_bytes);
    tree.write(root + "/inbound/KEEP.TXT", "not the receiver's\r\n");
    // With four sizes or more a packet carries this name too, so the run has an existing file to
    // replace.
    tree.write(root + "/inbound/R0003.DAT", "an older R0003.DAT\r\n");
    b.before_inbound["KEEP.TXT"] = "not the receiver's\r\n";
    b.before_inbound["R0003.DAT"] = "an older R0003.DAT\r\n";
    // Leftovers under the receiver's temporary names; check_receiver() counts in `stale` how many
    // are still there.
    tree.write(root + "/inbound/" + RCV_TEMP_PREFIX + "999999-0", th::pattern_bytes(3000, 7));
    tree.write(root + "/inbound/" + RCV_TEMP_PREFIX + "999999-1", "");
    // Taken last, so that any later difference comes from a run.
    b.before_tree = tree.snapshot(root);
    return b;
}

// A receiver run's mark (`.morvrcv-PID.lck`), not a temporary file.
bool ends_with_lck(const std::string &name)
{
    // The length test comes first because size() - 4 would wrap for a shorter name and compare()
    // would throw.
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".lck") == 0;
}

// Compares the tree with the one before the run in three passes: what was there, what is new, and
// what each inbound name holds. Undelivered files only clear all_delivered; partial or foreign
// content is a problem.
ReceiverState check_receiver(const ReceiverBbs &bbs)
{
    ReceiverState st;
    auto problem = [&](const std::string &what) { st.problems.push_back(what); };
    // `may_hold` lists each content a name may legally have, the old one and that of every packet
    // with the name. `last` has the one that must be there when all is delivered.
    std::map<std::string, std::vector<const std::string *>> may_hold;
    std::map<std::string, const std::string *> last;
    for (const auto &f : bbs.before_inbound)
        may_hold[f.first].push_back(&f.second);
    for (const Packet &p : bbs.packets) {
        may_hold[p.fn].push_back(&p.payload);
        // A later packet with the same name replaces the earlier one, so R0002.DAT ends with the
        // payload of index 6.
        last[p.fn] = &p.payload;
    }

    std::map<std::string, std::string> now = bbs.tree.snapshot(bbs.root);
    // Turns net/temp59.net into net/. Without a slash, npos + 1 is 0 and the result is empty, the
    // root itself.
    std::string packet_dir = bbs.packet_arg.substr(0, bbs.packet_arg.rfind('/') + 1);
    // With nothing to set aside the condition holds from the start; otherwise a matching .bad file
    // has to set it.
    st.aside_whole = bbs.aside_bytes.empty();
    for (const auto &f : bbs.before_tree) {
        if (starts_with(f.first, std::string("inbound/") + RCV_TEMP_PREFIX))
            st.stale += now.count(f.first) ? 1 : 0;
        if (starts_with(f.first, "inbound/"))
            continue;
        auto it = now.find(f.first);
        // The packet file may be gone or whole, but never altered; the caller learns which from
        // the two flags.
        if (f.first == bbs.packet_arg) {
            st.packet_present = it != now.end();
            st.packet_unchanged = st.packet_present && it->second == f.second;
            if (st.packet_present && !st.packet_unchanged)
                problem("the packet file was changed");
        } else if (it == now.end() || it->second != f.second) {
            problem(f.first + " was changed or removed");
        }
    }
    for (const auto &f : now) {
        if (bbs.before_tree.count(f.first) || f.first == "morvrcv.log")
            continue;
        std::string base = f.first.substr(f.first.rfind('/') + 1);
        // Only files directly in the packet file's directory qualify; a further slash means that
        // it lies deeper.
        if (starts_with(f.first, packet_dir) &&
            f.first.find('/', packet_dir.size()) == std::string::npos) {
            if (starts_with(base, RCV_TEMP_PREFIX)) {
                ++(ends_with_lck(base) ? st.marks : st.temps);
                continue;
            }
            // A name such as morv0001.bad: 4 + 4 + 4 characters, of which the middle four are not
            // checked.
            if (base.size() == 12 && starts_with(base, "morv") && base.substr(8) == ".bad") {
                // An empty .bad file is no problem when there was damage, but it does not count as
                // set aside either. A partial one is a problem.
                if (f.second == bbs.aside_bytes && !f.second.empty())
                    st.aside_whole = true;
                else if (!f.second.empty())
                    problem(f.first + " holds " + std::to_string(f.second.size()) +
                            " bytes, not what the packet file sets aside");
                if (bbs.aside_bytes.empty())
                    problem(f.first + " set aside from a packet file without damage");
                continue;
            }
        }
        if (!starts_with(f.first, "inbound/")) {
            problem("a file was written outside the inbound directory: " + f.first);
            continue;
        }
        // Drops "inbound/", which is 8 characters long.
        std::string name = f.first.substr(8);
        if (starts_with(name, RCV_TEMP_PREFIX)) {
            ++(ends_with_lck(name) ? st.marks : st.temps);
            continue;
        }
        // Only the name is judged here; the content follows in the last loop.
        if (!may_hold.count(name))
            problem("inbound/" + name + " is no carried file's name");
    }
    st.all_delivered = true;
    for (const auto &m : may_hold) {
        auto it = now.find("inbound/" + m.first);
        // A missing file is a problem only if it was there before the run; a carried file may just
        // not have been delivered yet.
        if (it == now.end()) {
            if (bbs.before_inbound.count(m.first))
                problem("inbound/" + m.first + " was there before and is gone");
            st.all_delivered = false;
            continue;
        }
        // The content must equal one of the permitted ones in full, so a half-written file fails
        // even if its beginning is right.
        bool whole = false;
        for (const std::string *c : m.second)
            whole = whole || *c == it->second;
        if (!whole)
            problem("inbound/" + m.first + " holds " + std::to_string(it->second.size()) +
                    " bytes that are neither its old content nor a whole packet's");
        // An older content is legal but not final: R0003.DAT may still hold its old text, and then
        // not everything is delivered. Names that no packet carries, such as KEEP.TXT, are not
        // asked about.
        if (last.count(m.first) && *last[m.first] != it->second)
            st.all_delivered = false;
    }
    return st;
}

// ---- Scratch directories ---------------------------------------------------------------

void Scratch::fresh()
{
    if (where_ == Where::Disk) {
        dir_.reset(); // the old one goes first
        dir_ = std::make_unique<th::TempDir>();
        root_ = dir_->path();
        return;
    }
    // The same host object is emptied and its root is again /bbs, while on disk each call gives a
    // new directory. In both cases what was built before is gone, so the workload has to be made
    // again.
    mem_.reset();
    root_ = "/bbs";
    mem_.make_dirs(root_);
}

// Runs on the directory as it stands, without calling fresh(), so a second call continues from
// what the first one left.
ip::Run Scratch::sender(const fh::Plan &plan, const std::vector<std::string> &args)
{
    return where_ == Where::Memory ? ip::sender(mem_, root_, plan, args)
                                   : ip::sender(root_, plan, args);
}

// Takes the arguments before the plan, the reverse of sender().
ip::Run Scratch::receiver(const std::vector<std::string> &args, const fh::Plan &plan)
{
    return where_ == Where::Memory ? ip::receiver(mem_, root_, args, plan)
                                   : ip::receiver(root_, args, plan);
}

} // namespace fi

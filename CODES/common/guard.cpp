/*
 * Decides whether a carried file may take a name in the inbound directory, and whether that
 * directory is one the network software uses. Directories are compared by host identity, not path
 * text, so two spellings of one directory count as the same. The Guard constructor records the
 * identities of the directories and of the system's own files once; check() then tests the bare
 * name against lists and patterns, and asks the host only about a name that passes. The refusal
 * comes back through a pointer, while the returned status tells only whether the host could
 * answer.
 */
#include "common/guard.h"

#include <cstring>

#include "common/networks.h"
#include "common/setaside_name.h"
#include "dos/names.h"

namespace {

// Used in two ways: the constructor keeps the identities of those that exist, and check() compares
// the names themselves, which also covers one that does not exist yet.
const char *const MAIN_DIR_FILES[] = {"morvsnd.cfg", "alias.net", "morvsnd.log", "morvrcv.log"};

// What the BBS and the network software keep in the main directory by
// name: WWIV's configuration, every packet, list and control file of the
// network software (*.net), the sender's record of a stopped run, and
// programs and scripts by their extension (and by their execute bit, below).
const char *const BBS_FILES[] = {"config.dat",  "config.ovr", "config.json", "wwiv.ini",
                                 "morvsnd.rec", "*.net",      "*.exe",       "*.com",
                                 "*.bat",       "*.cmd",      "*.sh"};

bool bbs_file_name(const char *bare)
{
    for (const char *pattern : BBS_FILES)
        if (dos::match(pattern, bare))
            return true;
    return false;
}

bool same_dir(dos::Fs &fs, const host::Identity &want, const std::string &dir)
{
    host::Identity id;
    return !dir.empty() && identity_of(fs, dir, &id) && id == want;
}

} // namespace

bool identity_of(dos::Fs &fs, const std::string &path, host::Identity *id)
{
    dos::Found found;
    if (!fs.stat(path, dos::Accept::Anything, dos::Links::Follow, &found).ok())
        return false;
    *id = found.info.id;
    return true;
}

const char *refusal_text(Refusal r)
{
    switch (r) {
    case Refusal::None:
        return "may be taken";
    case Refusal::NamesNoFile:
        return "the name names no file";
    case Refusal::OwnFile:
        return "it is one of this system's own files";
    case Refusal::BbsFile:
        return "it is a file of the BBS or the network software in the main directory";
    case Refusal::Directory:
        return "a directory has that name";
    case Refusal::ReadOnly:
        return "a read-only file has that name";
    case Refusal::NotOrdinary:
        return "something that is not an ordinary file has that name";
    }
    return "refused";
}

host::Status inbound_in_network_dir(dos::Fs &fs, const std::string &inbound,
                                    const std::vector<std::string> &net_dirs, std::string *which)
{
    which->clear();
    host::Identity want;
    if (!identity_of(fs, inbound.empty() ? "." : inbound, &want))
        return host::Status{}; // no directory: nothing is delivered into it
    // data/ holds the network software's list of networks and the BBS's data.
    if (same_dir(fs, want, dos::Fs::dir_prefix_of(NETWORKS_PATH))) {
        *which = "the data directory " + dos::Fs::dir_prefix_of(NETWORKS_PATH);
        return host::Status{};
    }
    for (size_t n = 0; n < net_dirs.size(); ++n) {
        if (same_dir(fs, want, net_dirs[n])) {
            *which = "the directory of network " + std::to_string(n + 1) + " (line " +
                     std::to_string(n + 3) + " of morvsnd.cfg)";
            return host::Status{};
        }
    }
    for (int16_t n = 0; n <= MAX_NETNUM; ++n) {
        net_networks_rec rec;
        host::Status st = get_net_info(fs, n, &rec);
        // The first record not found ends the list. Another failure is returned with `which` still
        // empty, so a caller must look at the status before it takes empty to mean none.
        if (st.not_found())
            break;
        if (!st.ok())
            return st;
        // A directory that fills the whole field has no terminator, so the length is bounded by
        // the field's size.
        std::string dir(rec.dir, strnlen(rec.dir, sizeof rec.dir));
        if (same_dir(fs, want, dir)) {
            *which = "the directory of network ." + std::to_string(n) + " of " + NETWORKS_PATH;
            return host::Status{};
        }
    }
    return host::Status{};
}

Guard::Place Guard::place_of(const std::string &dir_prefix)
{
    Place p;
    p.known = identity_of(fs_, dir_prefix.empty() ? "." : dir_prefix, &p.id);
    return p;
}

Guard::Guard(dos::Fs &fs, const std::string &inbound_prefix, const std::string &packet_path)
    : fs_(fs)
{
    inbound_ = place_of(inbound_prefix);
    main_dir_ = place_of("");
    std::string dir = dos::Fs::dir_prefix_of(packet_path);
    // A packet path that is a plain name has an empty prefix and shares the main directory's
    // place, with no second lookup.
    packet_dir_ = dir.empty() ? main_dir_ : place_of(dir); // most often the main directory
    packet_name_ = packet_path.substr(dir.size());
    host::Identity id;
    for (const char *name : MAIN_DIR_FILES)
        if (identity_of(fs_, name, &id))
            own_files_.push_back(id);
    if (identity_of(fs_, packet_path, &id))
        own_files_.push_back(id);
}

host::Status Guard::check(const char *bare, const std::string &path, Refusal *refusal)
{
    *refusal = Refusal::None;
    bool main_dir = same(inbound_, main_dir_);
    if (main_dir && bbs_file_name(bare))
        *refusal = Refusal::BbsFile;
    // Runs after the BBS patterns so that its answer wins: alias.net matches *.net and is marked
    // BbsFile first, then OwnFile.
    if (main_dir)
        for (const char *name : MAIN_DIR_FILES)
            if (dos::same_name(bare, name))
                *refusal = Refusal::OwnFile;
    if (same(inbound_, packet_dir_) &&
        (dos::same_name(bare, packet_name_.c_str()) || dos::match(SETASIDE_PATTERN, bare)))
        *refusal = Refusal::OwnFile;
    // A name refused by now stays refused even when no such file exists.
    if (*refusal != Refusal::None)
        return host::Status{};

    dos::Found found; // a link at the name not followed
    host::Status st = fs_.stat(path, dos::Accept::Anything, dos::Links::Stop, &found);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return st;
    switch (found.info.kind) {
    case host::Kind::Directory:
        *refusal = Refusal::Directory;
        break;
    case host::Kind::Link:
    case host::Kind::Other:
        *refusal = Refusal::NotOrdinary;
        break;
    case host::Kind::File:
        // Tested first, so a read-only file is reported as that even when it is also executable or
        // one of the system's own.
        if (found.info.read_only) {
            *refusal = Refusal::ReadOnly;
            break;
        }
        if (main_dir && found.info.executable) {
            *refusal = Refusal::BbsFile; // a program of the BBS, whatever its name
            break;
        }
        // Another name of one of the system's files (a hard link).
        for (const host::Identity &own : own_files_)
            if (found.info.id == own)
                *refusal = Refusal::OwnFile;
        break;
    }
    return host::Status{};
}

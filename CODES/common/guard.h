// Which names a carried file may take in the inbound directory. A file from
// another system never replaces one of this system's own files (wherever
// the inbound directory is), a file the sysop made read-only, a directory,
// or anything but an ordinary file. With the main directory as inbound
// directory, it never replaces a file of the BBS or the network software
// either: their configuration, any *.net, any program or script. A network
// directory is never the inbound directory (inbound_in_network_dir()).
#ifndef MORV_COMMON_GUARD_H
#define MORV_COMMON_GUARD_H

#include <string>
#include <vector>

#include "dos/fs.h"

enum class Refusal {
    None,        // the name may be taken
    NamesNoFile, // empty, beginning with a dot, holding a control character
    OwnFile,     // one of this system's own files
    BbsFile,     // in the main directory: the BBS's, the network software's, a program
    Directory,
    ReadOnly,
    NotOrdinary // a symbolic link, a named pipe, a device
};

// Why a refused name is refused, for the log line.
const char *refusal_text(Refusal r);

// The identity of whatever `path` names (a directory too), following
// links: false when the host cannot tell, which the guard takes as "not one
// of ours".
bool identity_of(dos::Fs &fs, const std::string &path, host::Identity *id);

// Whether the directory prefix `inbound` is a directory the network
// software keeps its files in: data/, one of `net_dirs` (lines 3 to 12 of
// morvsnd.cfg, empty ones skipped) or the directory of a record of
// data/networks.dat, compared by identity. ok with *which naming it (empty
// when it is none), or the host's status when it cannot tell.
host::Status inbound_in_network_dir(dos::Fs &fs, const std::string &inbound,
                                    const std::vector<std::string> &net_dirs, std::string *which);

class Guard {
  public:
    // Notes where the system's own files are: morvsnd.cfg, alias.net and
    // both run logs in the main directory, the packet file `packet_path`,
    // and the set-aside files beside it.
    Guard(dos::Fs &fs, const std::string &inbound_prefix, const std::string &packet_path);

    // Whether the carried file with bare name `bare` (already known to name
    // a file) may become `path` in the inbound directory. ok with *refusal,
    // or the host's status when it cannot tell (a transient failure).
    host::Status check(const char *bare, const std::string &path, Refusal *refusal);

    // Whether the inbound directory is the packet file's.
    bool inbound_is_packet_dir() const { return same(inbound_, packet_dir_); }

  private:
    struct Place {
        bool known = false;
        host::Identity id;
    };
    Place place_of(const std::string &dir_prefix);
    static bool same(const Place &a, const Place &b) { return a.known && b.known && a.id == b.id; }

    dos::Fs &fs_;
    Place inbound_, main_dir_, packet_dir_;
    std::string packet_name_;
    std::vector<host::Identity> own_files_; // those of the system's files that exist
};

#endif

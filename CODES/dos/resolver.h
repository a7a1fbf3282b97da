// Names under DOS rules on a host that may match them exactly: the host
// path of a DOS path, each component that exists under another case
// replaced by the name the directory holds, and the scans of directories
// kept so that a directory is not read again for every name looked up.
#ifndef MORV_DOS_RESOLVER_H
#define MORV_DOS_RESOLVER_H

#include <string>
#include <unordered_map>

#include "host/host.h"

namespace dos {

using host::Status;

// `path` cut at its last `sep`: the directory ("" for none, the root kept
// as itself) and the name after it.
void split_path(const std::string &path, char sep, std::string *dir, std::string *name);

// Whether the Resolver keeps the names of the directories it scanned or
// scans again at every miss.
enum class Scans { Kept, Fresh };

class Resolver {
  public:
    Resolver(host::Host &h, Scans scans) : host_(h), keep_scans_(scans == Scans::Kept) {}
    Resolver(const Resolver &) = delete;
    Resolver &operator=(const Resolver &) = delete;

    // The host path `in` resolved: each component that exists under
    // another case replaced by the existing name, one that exists under
    // none kept as given. An error when the host could not tell (a
    // directory it could not read). `missing_as_given`: the caller has just
    // found `in` missing as given, so that is not asked again.
    Status resolve(const std::string &in, std::string *out, bool missing_as_given = false);
    // What a lookup found at a directory's path.
    enum class DirFound { Listed, Missing, NotADirectory };
    // The name `dir` holds for `name` in any case: *out empty when it holds
    // none; *found whether there is such a directory at all.
    Status held_name(const std::string &dir, const std::string &name, std::string *out,
                     DirFound *found = nullptr);
    // Keeps a scanned directory current after this process made (`added`)
    // or removed a name in it. `restat` false: the caller changes the
    // directory again at once and notes that change with its new times.
    void note(const std::string &host_path, bool added, bool restat = true);
    // The same for a name made in check_once()'s directory while its scan
    // is taken as current: its new times are asked at the next call.
    void note_batched(const std::string &host_path);
    void note_rename(const std::string &from, const std::string &to);
    // Takes the scan of the directory `dir` (a host path) as current from
    // its next check until the next call: its times are asked once, not at
    // every lookup. A call first asks the times after the names noted by
    // note_batched(), so another program's change since the scan's last
    // check shows at the next lookup; one made between the last of those
    // names and the call is taken for this process's own. The receiver
    // calls it before and after each batch's names.
    void check_once(const std::string &dir);

  private:
    // What a directory held when it was last scanned, by folded name. Where
    // the host matches names exactly, a name without small letters (as DOS
    // writes names) is not kept: a lookup finds it by asking for that
    // spelling, so a directory of a million DOS names costs no memory.
    struct Scan {
        host::Info dir;
        std::unordered_map<std::string, std::string> by_folded;
        bool checked = false; // check_once()'s directory, checked since its call
        bool moved = false;   // changed by this process since `dir` was asked
    };
    bool kept_in_scan(const std::string &name) const;
    // The names of the directory `dir`: *out null when there is no such
    // directory (*found says why), an error when the host could not tell.
    Status scan_of(const std::string &dir, const Scan **out, DirFound *found);
    Status read_scan(const std::string &dir, Scan *fresh);
    // The last name of `in` resolved in its directory as given: *settled
    // false when that directory is not there as given; *dir_missing true
    // when it was just asked for and found missing.
    Status resolve_last_name(const std::string &in, std::string *out, bool *settled,
                             bool *dir_missing);
    // `in` resolved one component after another from its start; `missing`
    // a path the caller has just found missing as given.
    Status resolve_each_component(const std::string &in, const std::string &missing,
                                  std::string *out);
    // `comp` under the directory path `walked` (ending with a separator, or
    // empty): *out the path with it as the directory holds it.
    Status resolve_component(const std::string &walked, const std::string &comp,
                             const std::string &missing, std::string *out);

    host::Host &host_;
    // Directories whose names were scanned. Valid while the directory's
    // identity and its change times are as they were: every name created,
    // renamed or removed in a directory changes them on the file systems a
    // BBS keeps (ext4, XFS, btrfs, tmpfs, NTFS, all with fine times). On one
    // with coarse times (FAT's two seconds) or cached attributes (some
    // network file systems), another program's change inside the same tick
    // may go unseen until the next; this process's own changes are kept
    // here as they are made. It saves a scan of the directory for every
    // new name made in it: the receiver's thousands of files.
    std::unordered_map<std::string, Scan> scans_;
    bool keep_scans_;
    std::string checked_once_; // check_once()'s directory
    bool checking_once_ = false;
};

} // namespace dos

#endif

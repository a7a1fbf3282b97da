// The spool directory is swept at the end of every sender run, so it must be
// a directory of the game's queue alone, and the run must be able to delete
// there what it sent. The sender asks here before it sends anything;
// morvutil's check asks the same, on the same configuration.
#ifndef MORV_COMMON_SPOOL_CHECK_H
#define MORV_COMMON_SPOOL_CHECK_H

#include <string>

#include "common/config.h"
#include "common/file_names.h"
#include "dos/fs.h"

// True when the spool directory `spool_dir` is a directory of its own: not
// the main directory, the inbound directory (`inbound`, line 1), one of
// `net_dirs` or data/, and holding none of them. False, with the reason in
// `why`, when the sweep would delete files that belong to something else,
// or when the host could not tell (the reason says so).
bool spool_is_own(dos::Fs &fs, const std::string &spool_dir,
                  const std::string (&net_dirs)[NET_COUNT], const std::string &inbound,
                  std::string *why);

// Whether files can be made and deleted in `spool_dir`. An error when they
// cannot, with what failed ("creating", "deleting") in `step`.
[[nodiscard]] host::Status spool_deletes(dos::Fs &fs, const std::string &spool_dir,
                                         std::string *step);

#endif

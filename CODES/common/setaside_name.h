// Names for bytes set aside: what cannot go where it was meant to (damage
// in a packet file, a packet file broken beyond repair) is kept whole under
// the first free name morvNNNN.bad in a directory, a name the network
// software neither takes nor writes, never over an earlier one. NNNN runs
// 0001 to 9999, then on through the four-character names of digits and
// letters that hold a letter (morv000a.bad ... morvzzzz.bad): every name
// stays an 8.3 name that SETASIDE_PATTERN matches.
#ifndef MORV_COMMON_SETASIDE_NAME_H
#define MORV_COMMON_SETASIDE_NAME_H

#include <cstdint>
#include <string>

#include "dos/fs.h"

constexpr char SETASIDE_PATTERN[] = "MORV????.BAD";

// How much the set-aside files of one directory may hold before the
// receiver drops what it cannot deliver rather than keep it: far beyond
// what damage on a line leaves, short of a remote system filling the disk.
constexpr int64_t SETASIDE_MAX_FILES = 20000;
constexpr int64_t SETASIDE_MAX_BYTES = 256LL * 1024 * 1024;

// Takes the first free name in the directory `dir` (a prefix) by making an
// empty file of it; *path gets it. ok, Error::Exists when every name is
// taken, or the host's status.
host::Status take_setaside_name(dos::Fs &fs, const std::string &dir, std::string *path);

// What the set-aside files of the directory `dir` hold now.
struct SetAsideUsage {
    int64_t files = 0;
    int64_t bytes = 0;
};
host::Status setaside_usage(dos::Fs &fs, const std::string &dir, SetAsideUsage *usage);

#endif

// Names for bytes set aside: what cannot go where it was meant to (damage
// in a packet file, a packet file broken beyond repair) is kept whole under
// the first free name morv0001.bad ... morv9999.bad in a directory, a name
// the network software neither takes nor writes, never over an earlier one.
#ifndef MORV_COMMON_SETASIDE_NAME_H
#define MORV_COMMON_SETASIDE_NAME_H

#include <string>

#include "dos/fs.h"

#define SETASIDE_PATTERN "MORV????.BAD"

// Takes the first free name in the directory `dir` (a prefix) by making an
// empty file of it; *path gets it. ok, Error::Exists when every name is
// taken, or the host's status.
host::Status take_setaside_name(dos::Fs &fs, const std::string &dir, std::string *path);

#endif

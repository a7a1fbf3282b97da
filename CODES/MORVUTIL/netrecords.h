// The network software's records of its networks, data/networks.dat, as
// the tool looks them up: by a network directory of morvsnd.cfg.
#ifndef MORV_MORVUTIL_NETRECORDS_H
#define MORV_MORVUTIL_NETRECORDS_H

#include <string>

#include "common/records.h"
#include "dos/fs.h"

// The directory a record names, up to its NUL.
std::string record_dir(const net_networks_rec &rec);
std::string record_name(const net_networks_rec &rec);

// The first record whose directory is the directory `dir` (compared by
// identity): its number (the network software's .N) in *index. NotFound
// when no record is.
host::Status find_network_record(dos::Fs &fs, const std::string &dir, int *index,
                                 net_networks_rec *rec);

#endif

// Two BBS systems in scratch directories, for the tests of a file's whole
// road: A, where the real morvsnd writes packet files, and B, where the
// real morvrcv unpacks one that the network software handed over.
#ifndef MORV_SUPPORT_SYSTEMS_H
#define MORV_SUPPORT_SYSTEMS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "harness.h"

namespace rt {

using Files = std::map<std::string, std::string>; // name -> bytes

// The sending system: spool directory and networks 1 to 3 (1 and 3
// connected, 2 not).
struct SystemA {
    th::TempDir dir;
    SystemA();
    // Queues `bytes` as the file `path` (relative to A's main directory) for
    // node `node` of network `net`.
    void queue(const std::string &msg, const std::string &path, const std::string &bytes,
               int16_t net, int16_t node);
    // Runs morvsnd, which must send everything.
    void send() const;
    std::string packets(int net) const;
};

// The receiving system: inbound directory and two networks' records.
struct SystemB {
    th::TempDir dir;
    SystemB();
    // Hands a packet file over as network2.exe would, and unpacks it.
    void receive(const std::string &packets, int netnum) const;
    // Every file of the inbound directory (hidden ones too) with its bytes.
    Files inbound() const;
};

// Compares without printing megabytes.
::testing::AssertionResult same_files(const Files &got, const Files &want);

} // namespace rt

#endif

// Test support: scratch BBS directories, running the real programs as the
// network software or a sysop would, and building the files they read.
#ifndef MORV_TEST_HARNESS_H
#define MORV_TEST_HARNESS_H

#include <string>

#include "builders.h"
#include "files.h"
#include "process_run.h"

namespace th {

// Paths of the programs under test, set by the build.
std::string morvsnd_exe();
std::string morvrcv_exe();
std::string morvutil_exe();

} // namespace th

#endif

/*
 * Passes each program path the build defines through native_path() on every call.
 */
#include "harness.h"

namespace th {

std::string morvsnd_exe()
{
    return native_path(MORVSND_EXE);
}

std::string morvrcv_exe()
{
    return native_path(MORVRCV_EXE);
}

std::string morvutil_exe()
{
    return native_path(MORVUTIL_EXE);
}

} // namespace th

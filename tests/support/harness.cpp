#include "harness.h"

namespace th {

std::string morvsnd_exe()
{
    return MORVSND_EXE;
}

std::string morvrcv_exe()
{
    return MORVRCV_EXE;
}

} // namespace th

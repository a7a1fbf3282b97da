#include "MORVUTIL/morvutil.h"

#include <cstdio>

UtilResult util_check(host::Host &, const Args &)
{
    std::fprintf(stderr, "morvutil: check is not built yet\n");
    return UtilResult::Usage;
}

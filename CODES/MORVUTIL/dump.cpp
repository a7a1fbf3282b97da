#include "MORVUTIL/morvutil.h"

#include <cstdio>

UtilResult util_dump(host::Host &, const Args &)
{
    std::fprintf(stderr, "morvutil: dump is not built yet\n");
    return UtilResult::Usage;
}

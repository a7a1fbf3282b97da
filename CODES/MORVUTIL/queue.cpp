#include "MORVUTIL/morvutil.h"

#include <cstdio>

UtilResult util_queue(host::Host &, const Args &)
{
    std::fprintf(stderr, "morvutil: queue is not built yet\n");
    return UtilResult::Usage;
}

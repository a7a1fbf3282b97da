#include "morvrcv.h"
#include "platform.h"

#include <cstdio>

int main(int argc, char **argv)
{
    plat_init();
    int result = morvrcv_run(argc, argv);
    std::fflush(stdout);
    return result & 0xFF;
}

#include "morvsnd.h"
#include "platform.h"

#include <cstdio>

int main(int argc, char *argv[])
{
    plat_init();
    int result = morvsnd_main(argc, argv);
    std::fflush(stdout);
    return result & 0xFF;
}

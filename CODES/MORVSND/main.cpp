#include "morvsnd.h"
#include "platform.h"

#include <cstdio>

int main()
{
    plat_init();
    int result = morvsnd_run();
    std::fflush(stdout);
    return result & 0xFF;
}

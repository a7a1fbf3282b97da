#include <cstdio>

#include "MORVSND/morvsnd.h"
#include "host/host.h"

int main(int argc, char *argv[])
{
    host::prepare_process();
    SndResult result = morvsnd_main(host::system_host(), argc, argv);
    std::fflush(stdout);
    return exit_status(result);
}

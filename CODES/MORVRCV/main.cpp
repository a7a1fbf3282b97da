#include <cstdio>

#include "MORVRCV/morvrcv.h"
#include "host/host.h"

int main(int argc, char **argv)
{
    host::prepare_process();
    RcvResult result = morvrcv_run(host::system_host(), argc, argv);
    std::fflush(stdout);
    return exit_status(result);
}

#include "MORVRCV/morvrcv.h"
#include "common/console.h"
#include "host/host.h"

int main(int argc, char **argv)
{
    host::prepare_process();
    RcvResult result = morvrcv_run(host::system_host(), argc, argv);
    finish_console("morvrcv");
    return exit_status(result);
}

/*
 * Passes the command line to morvutil_main and makes its result the exit status.
 */
#include "MORVUTIL/morvutil.h"
#include "common/console.h"
#include "host/host.h"

int main(int argc, char *argv[])
{
    host::prepare_process();
    UtilResult result = morvutil_main(host::system_host(), argc, argv);
    finish_console("morvutil");
    return exit_status(result);
}

/*
 * Runs the sender on the system host and returns its result as exit status.
 */
#include "MORVSND/morvsnd.h"
#include "common/console.h"
#include "host/host.h"

int main(int argc, char *argv[])
{
    host::prepare_process();
    SndResult result = morvsnd_main(host::system_host(), argc, argv);
    finish_console("morvsnd");
    return exit_status(result);
}

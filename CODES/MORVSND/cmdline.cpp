// The sender's command line. It is started by the BBS's event scheduler or
// cron in the main directory, without arguments or with --quiet and
// --no-checksum. A sysop
// who asks it for help or its version gets them, and any other argument is
// refused, all without a file touched, since a run would send and sweep the
// spool.
#include "MORVSND/morvsnd.h"

#include "common/version.h"

#include <cstdio>
#include <cstring>

namespace {

const char USAGE[] =
    "morvsnd " MORV_VERSION ": sends the league game's queued files over the WWIV network.\n"
    "\n"
    "Usage: morvsnd [--quiet] [--no-checksum]\n"
    "\n"
    "Run it in the BBS main directory, which holds morvsnd.cfg. Each header file\n"
    "(*.msg) that the game left in the spool directory (line 2 of morvsnd.cfg)\n"
    "becomes one packet in p59.net of its network; the run is logged in\n"
    "morvsnd.log, ends its console output with a summary line, and ends with a\n"
    "status that says how it went.\n"
    "\n"
    "  -q, --quiet          print only failures, kept headers and the summary;\n"
    "                       nothing when all went (for cron)\n"
    "  --no-checksum        leave the file records' reserved bytes zero, for a\n"
    "                       peer whose receiver checks them; by default each\n"
    "                       record carries a checksum of the file it carries\n"
    "  -h, --help, -?, /?   this text\n"
    "  -V, --version        the version\n"
    "\n"
    "Documentation: the manual page morvsnd(8) (man morvsnd), and README.md in\n"
    "/usr/share/doc/morv/ (/usr/local/share/doc/morv/ when built from source;\n"
    "on Windows, beside morvsnd.exe).\n";

bool one_of(const char *arg, const char *const names[], size_t count)
{
    for (size_t i = 0; i < count; ++i)
        if (std::strcmp(arg, names[i]) == 0)
            return true;
    return false;
}

// The argument as the console may show it: control characters and bytes
// outside ASCII as \xNN, and no more than a line's worth.
void print_argument(const char *arg)
{
    const size_t SHOWN = 40;
    size_t n = strnlen(arg, SHOWN);
    std::fputs(escaped(arg, n, Escapes::NonAscii).c_str(), stdout);
    if (arg[n])
        std::printf("...");
}

const char REFUSED[] = "morvsnd takes no argument but --quiet and --no-checksum (morvsnd --help)";

// The options of a run, each given once, in any order: false when an
// argument is none of them.
bool run_options(int argc, const char *const argv[], SndOptions *o)
{
    static const char *const QUIET[] = {"--quiet", "-q"};
    bool quiet = false, unsealed = false;
    for (int i = 1; i < argc; ++i) {
        bool *given = one_of(argv[i], QUIET, sizeof QUIET / sizeof QUIET[0]) ? &quiet
                      : std::strcmp(argv[i], "--no-checksum") == 0           ? &unsealed
                                                                             : nullptr;
        if (!given || *given)
            return false;
        *given = true;
    }
    o->quiet = quiet;
    o->checksum = !unsealed;
    return true;
}

} // namespace

SndResult morvsnd_main(host::Host &h, int argc, const char *const argv[])
{
    static const char *const HELP[] = {"--help", "-h", "-?", "/?"};
    static const char *const VERSION[] = {"--version", "-V"};
    SndOptions options;
    if (argc <= 3 && run_options(argc, argv, &options))
        return morvsnd_run(h, options);
    if (argc == 2 && one_of(argv[1], HELP, sizeof HELP / sizeof HELP[0])) {
        std::printf("%s", USAGE);
        return SndResult::Ok;
    }
    if (argc == 2 && one_of(argv[1], VERSION, sizeof VERSION / sizeof VERSION[0])) {
        std::printf("morvsnd %s\n", MORV_VERSION);
        return SndResult::Ok;
    }
    if (argc == 2) {
        std::printf("morvsnd: unknown argument '");
        print_argument(argv[1]);
        std::printf("'; %s\n", REFUSED);
    } else {
        std::printf("morvsnd: %d arguments given; %s\n", argc - 1, REFUSED);
    }
    return SndResult::BadArgument;
}

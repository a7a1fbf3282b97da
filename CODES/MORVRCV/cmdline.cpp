// The receiver's command line. The network software's inbound processor
// starts it with an arrived packet file and "." followed by the network
// number; a sysop who asks it for help or its version gets them without a
// file touched.
#include "MORVRCV/morvrcv.h"

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "common/version.h"

namespace {

bool is_one_of(const char *arg, std::initializer_list<const char *> forms)
{
    for (const char *f : forms)
        if (std::strcmp(arg, f) == 0)
            return true;
    return false;
}

const char USAGE[] =
    "morvrcv " MORV_VERSION " - unpacks the league game's packets from the WWIV network\n"
    "\n"
    "Usage: morvrcv [--quiet] PACKETFILE .N\n"
    "\n"
    "Unpacks a packet file of the league game (minor type 59) into the game's\n"
    "inbound directory (line 1 of morvsnd.cfg). N is the network number counted\n"
    "from 0, its record in data/networks.dat. The network software's inbound\n"
    "processor starts it from the BBS main directory, through eprogs.net; run\n"
    "by hand, start it there too. The run is logged in morvrcv.log, and the\n"
    "console ends with a line of what was received, set aside or kept.\n"
    "\n"
    "  -q, --quiet          print only what did not go and the closing line;\n"
    "                       nothing when every file was received\n"
    "  -h, --help, -?, /?   this text\n"
    "  -V, --version        the version\n"
    "\n"
    "Documentation: the manual page morvrcv(8) (man morvrcv), and README.md and\n"
    "docs/ in /usr/share/doc/morv/ (/usr/local/share/doc/morv/ when installed\n"
    "from source; beside the programs in the Windows zip).\n";

} // namespace

int exit_status(RcvResult r)
{
    return static_cast<int>(r) & 0xFF;
}

RcvResult morvrcv_run(host::Host &h, int argc, char **argv)
{
    if (argc == 2 && is_one_of(argv[1], {"--help", "-h", "-?", "/?"})) {
        std::printf("%s", USAGE);
        return RcvResult::Ok;
    }
    if (argc == 2 && is_one_of(argv[1], {"--version", "-V"})) {
        std::printf("morvrcv %s\n", MORV_VERSION);
        return RcvResult::Ok;
    }
    // Before the packet file, so that no packet file can be taken for it.
    bool quiet = argc >= 2 && is_one_of(argv[1], {"--quiet", "-q"});
    if (quiet) {
        --argc;
        ++argv;
    }
    if (!quiet)
        std::printf("Executing MORVRCV %s\n", MORV_VERSION);
    if (argc < 3) {
        std::printf("MORVRCV should be called by network2.exe\n");
        std::printf("Usage: morvrcv [--quiet] PACKETFILE .N (morvrcv --help says more)\n");
        return RcvResult::Usage;
    }
    return receive_packet_file(h, argv[1], argv[2], quiet);
}

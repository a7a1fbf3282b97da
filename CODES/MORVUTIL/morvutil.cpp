// The tool's command line: a subcommand and its arguments.
#include "MORVUTIL/morvutil.h"

#include <cstdio>
#include <cstring>

#include "common/logtext.h"
#include "common/version.h"

namespace {

const char USAGE[] =
    "morvutil " MORV_VERSION ": the sysop's tool for the league game's packets.\n"
    "\n"
    "Usage: morvutil check [--quiet]\n"
    "       morvutil dump [--sums] PACKETFILE...\n"
    "       morvutil queue FILE NET NODE [--from N] [--subject-path P]\n"
    "       morvutil recover FILE (--to DIR [--replace] | --net N)\n"
    "       morvutil SUBCOMMAND --help\n"
    "\n"
    "  check   reads the setup in the BBS main directory and says whether it is sound\n"
    "          and what stops traffic (--quiet: only the faults, for cron)\n"
    "  dump    lists the packets of packet files and says whether each file is whole\n"
    "  queue   puts FILE into the spool for morvsnd, for system NODE of network NET\n"
    "  recover takes back the packets of a set-aside FILE: into DIR, or network N\n"
    "\n"
    "  -h, --help      this text (SUBCOMMAND --help: that subcommand's)\n"
    "  -V, --version   the version\n"
    "\n"
    "Only queue and recover write anything. Exit status: 0 sound or done, 1 faults\n"
    "found, a damaged packet file, a refused queue or recover, or a packet not\n"
    "recovered, 2 a wrong command line, 3 a file that could not be read or\n"
    "written, 4 a queue or recover that a morvsnd run (or, for recover, the\n"
    "network software) kept out.\n"
    "\n"
    "Documentation: the manual page morvutil(8) (man morvutil), and the README and\n"
    "docs/ in /usr/share/doc/morv/ (on Windows: beside the programs).\n";

} // namespace

// The enumerators' numbers are themselves the exit statuses, so renumbering UtilResult changes
// what scripts and cron jobs see.
int exit_status(UtilResult r)
{
    return static_cast<int>(r);
}

UtilResult usage_error(const char *sub, const std::string &what, const char *usage)
{
    // `what` can quote an argument as it was typed, so it goes through log_safe; `usage` is the
    // tool's own text and keeps its line breaks.
    std::fprintf(stderr, "morvutil %s: %s\n\n%s", sub, log_safe(what.c_str()).c_str(), usage);
    return UtilResult::Usage;
}

UtilResult refused(const char *sub, const std::string &why, const char *nothing)
{
    // Unlike usage_error this goes to standard output: the command line was understood, and the
    // refusal is the subcommand's answer.
    std::printf("morvutil %s: %s - %s\n", sub, log_safe(why.c_str()).c_str(), nothing);
    return UtilResult::Faults;
}

UtilResult host_failed(const char *sub, const std::string &what, const std::string &error,
                       const char *nothing)
{
    // Takes the host's reason as finished text, so the caller describes its status first, as queue
    // does with fs.describe().
    std::printf("morvutil %s: %s: %s - %s\n", sub, log_safe(what.c_str()).c_str(), error.c_str(),
                nothing);
    return UtilResult::HostError;
}

UtilResult morvutil_main(host::Host &h, int argc, const char *const argv[])
{
    // Also guards the lines below: argv[1] and the range from argv + 2 need argc to be at least 2.
    // The same text goes to standard error with status 2 here, but to standard output with status
    // 0 when help is asked for.
    if (argc < 2) {
        std::fputs(USAGE, stderr);
        return UtilResult::Usage;
    }
    std::string sub = argv[1];
    // The subcommand's name is left out, so each util_ function sees only its own arguments, and a
    // --help after the name is its to answer.
    Args args(argv + 2, argv + argc);
    if (sub == "--help" || sub == "-h" || sub == "help") {
        std::fputs(USAGE, stdout);
        return UtilResult::Ok;
    }
    if (sub == "--version" || sub == "-V") {
        std::printf("morvutil %s\n", MORV_VERSION);
        return UtilResult::Ok;
    }
    if (sub == "check")
        return util_check(h, args);
    if (sub == "dump")
        return util_dump(h, args);
    if (sub == "queue")
        return util_queue(h, args);
    if (sub == "recover")
        return util_recover(h, args);
    // Reached only when no name above matched. It points to --help and does not print the whole
    // text.
    std::fprintf(stderr, "morvutil: no subcommand '%s' (morvutil --help)\n",
                 log_safe(sub.c_str()).c_str());
    return UtilResult::Usage;
}

std::string column(const std::string &text, size_t width)
{
    // The test also keeps the unsigned subtraction from wrapping on a longer text. Width 6 turns
    // "net" into "net" and three blanks; a text of 6 bytes or more comes back as it is, with no
    // blank after it.
    return text.size() < width ? text + std::string(width - text.size(), ' ') : text;
}

// The subcommands' command lines: options anywhere among the arguments,
// "--name VALUE" or "--name=VALUE", and "--" before arguments that begin
// with a dash.
#ifndef MORV_MORVUTIL_OPTIONS_H
#define MORV_MORVUTIL_OPTIONS_H

#include <cstdio>
#include <string>
#include <vector>

#include "MORVUTIL/morvutil.h"

class Options {
  public:
    explicit Options(const std::vector<std::string> &args) : args_(args) {}
    bool more() const { return at_ < args_.size(); }
    // The argument in hand is the flag `name`: taken.
    bool flag(const char *name);
    // The argument in hand is the option `name` with a value: taken, and
    // its value in *value (empty when none follows).
    bool valued(const char *name, std::string *value);
    // The argument in hand is an option not taken above: *what says which.
    bool bad_option(std::string *what);
    // Takes the argument in hand as an argument.
    std::string take() { return args_[at_++]; }

  private:
    void skip_end_of_options();
    const std::vector<std::string> &args_;
    size_t at_ = 0;
    bool options_end_ = false;
};

// `text` as a decimal number from `low` to `high`, digits only.
bool parse_number(const std::string &text, long low, long high, long *out);

// A subcommand's command line read by `parse`, which sets its last
// argument for --help or -h. Whether the subcommand goes on; when not,
// *stop is its result, after `usage` on standard output if help was asked.
template <class Request>
bool read_command_line(UtilResult (*parse)(const Args &, Request *, bool *help), const Args &args,
                       const std::string &usage, Request *request, UtilResult *stop)
{
    bool help = false;
    *stop = parse(args, request, &help);
    if (help)
        std::fputs(usage.c_str(), stdout);
    return !help && *stop == UtilResult::Ok;
}

#endif

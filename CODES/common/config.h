// morvsnd.cfg, the configuration of both programs: one directory per line,
// its role by its position alone. Line 1 is the receiver's inbound
// directory, line 2 the sender's spool directory, lines 3 to 12 the
// directories of networks 1 to 10; a 13th line is reported, later ones are
// not read. Both programs read it with the same rules and the same errors.
#ifndef MORV_COMMON_CONFIG_H
#define MORV_COMMON_CONFIG_H

#include <string>

#include "common/file_names.h"
#include "dos/fs.h"

// The UTF-8 byte-order mark, skipped at the very start of the sysop's files.
constexpr char UTF8_BOM[] = "\xEF\xBB\xBF";

enum {
    NET_COUNT = 10,
    CFG_LINE_MAX = 58 // characters a line holds besides its line end
};

enum class CfgRead {
    Read,
    NotOpened,    // missing, or cannot be opened or read (error says which)
    Line2Invalid, // the sender's: line 2 missing, or nothing but its line end (why says which)
    Refused       // a line that cannot be meant (why says which and why)
};

struct SenderConfig {
    std::string inbound;         // line 1: the inbound directory, as a directory prefix
    std::string spool;           // line 2: the spool directory
    std::string nets[NET_COUNT]; // lines 3-12: network directories; empty: not defined
    bool extra = false;          // a 13th line is there
    std::string extra_text;      // its first 59 characters, its line end removed
};

// Reads lines 1-12 whole, a UTF-8 byte-order mark at the file's start
// skipped. A line longer than a line may be (read in pieces, it would move
// every later line into the next role), a comment line (`#` or `;`), a line
// that ends with a blank or a tab, a drive the host has not and a directory
// that names no directory (dos::directory_naming_none: a device name, a
// control character, one of < > : " | ? * but in a drive) are refused, with
// *why saying which line and why, e.g. "line 3 holds 64 characters; a line
// holds at most 58".
// Values get a separator at their end when they have none.
CfgRead read_sender_config(dos::Fs &fs, SenderConfig *out, std::string *why, host::Status *error);

// The receiver's read: line 1 alone, by the same rules.
CfgRead read_receiver_config(dos::Fs &fs, std::string *inbound, std::string *why,
                             host::Status *error);

#endif

// Bytes of a packet file that can never be delivered — a damaged stretch,
// or a packet whose file may not take its name — are kept whole in a file
// of their own beside the packet file, so that the packet file can go and
// the next arrival starts a fresh one. One such file per run, under the
// first free name morvNNNN.bad (a name the network software neither takes
// nor writes), never over an earlier one. Its bytes are the stretches in
// the order of the packet file: whole packets among them can be given to
// the receiver again once their cause is mended.
//
// The name is taken (as an empty file) when the first stretch is set aside,
// so that the log can name it; the bytes go to a hidden temporary file
// that replaces the empty one only once it is whole and durable. A run that
// is stopped leaves at most an empty morvNNNN.bad (and a temporary file
// that the next run removes); its bytes are all still in the packet file.
#ifndef MORV_SETASIDE_H
#define MORV_SETASIDE_H

#include <cstdint>
#include <string>

#include "framing.h"
#include "setaside_name.h"
#include "platform.h"
#include "temparea.h"


struct SetAside {
    std::string dir;            // the packet file's directory prefix
    std::string path;           // the file, once its name is taken
    std::string temp;           // the temporary file that becomes it
    PlatFile *file = nullptr;   // open on `temp`
    TempArea *area = nullptr;   // where `temp` is made
    int stretches = 0;          // stretches it holds
    int64_t bytes = 0;          // and their bytes
};

// The directory prefix of `path` (up to its last separator).
std::string dir_prefix_of(const char *path);

// The set-aside file will lie in the directory of `packet_path`, and its
// temporary file is made in `area` (that directory's).
void setaside_begin(SetAside &s, const char *packet_path, TempArea *area);

// Appends the `n` bytes at `pos` of `src`, making the file on first use.
// PLAT_OK or the host's status.
int setaside_add(SetAside &s, PacketSource &src, int64_t pos, int64_t n);

// Makes the bytes durable under the file's name. PLAT_OK (also when
// nothing was set aside) or the host's status.
int setaside_finish(SetAside &s);

// Removes the file again, and its temporary file: the packet file that
// holds its bytes is kept. PLAT_OK, or the host's status when it could not
// be removed.
int setaside_discard(SetAside &s);

#endif

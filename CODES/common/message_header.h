// The stored-message header file (*.msg) that the game queues a file with,
// as the sender and morvutil's checks read it, and the file its subject
// names.
#ifndef MORV_COMMON_MESSAGE_HEADER_H
#define MORV_COMMON_MESSAGE_HEADER_H

#include <cstddef>
#include <string>

#include "common/records.h"
#include "dos/fs.h"

// A message header file as read.
struct HeaderRead {
    bool opened = false; // false when it could not be opened (the status says why)
    fidomsg header = {}; // its first 190 bytes, zeros where the file is shorter
    size_t got = 0;      // how many of them it held
    dos::Stamp stamp;    // the version of the file that was read
};
// With `listed`, the version a listing of the directory recorded stands
// for the version read, and the open file is not asked: a header that is
// found to be that version later cannot have changed in between (its change
// time only moves on), so it is the version read; one that differs is kept.
[[nodiscard]] host::Status read_message_header(dos::Fs &fs, const std::string &path,
                                               HeaderRead *out, const dos::Stamp *listed = nullptr);

// True when `got` bytes read into `m` are a whole header: all 190 of them,
// with a subject that ends inside its field.
bool whole_header(const fidomsg &m, size_t got);

// What a header's subject names. The packet writer and the sweep both ask
// here, so that the file a header sends and the file it keeps from the
// sweep are one: the subject is looked up as DOS and Windows open it, the
// blanks and dots that end its name dropped (dos::opened_path).
enum class Named {
    File,    // an ordinary visible file, in `file`
    NoDrive, // a drive this host has not
    NoFile,  // a name no system of the league can hold: not put to the host
    Missing, // there is no such file
    Failed   // the host could not tell (the status says why)
};
struct Subject {
    std::string path; // the subject as it is opened
    std::string bare; // the bare name of `path`
    dos::Entry file;  // what it names (Named::File)
};
Named look_up_subject(dos::Fs &fs, const char *subject, Subject *out, host::Status *error);

#endif

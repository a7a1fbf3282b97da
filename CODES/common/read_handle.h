// A file opened only to be read, closed when its handle goes: nothing was
// written through it, so its close has nothing to lose or to report.
#ifndef MORV_COMMON_READ_HANDLE_H
#define MORV_COMMON_READ_HANDLE_H

#include <memory>

#include "dos/file.h"
#include "dos/fs.h"

using ReadHandle = std::unique_ptr<dos::File>;

// Opens `path` to be read into *out (left empty when it fails).
inline host::Status open_to_read(dos::Fs &fs, const std::string &path, dos::Mode mode,
                                 ReadHandle *out)
{
    return fs.open(path, mode, out);
}

#endif

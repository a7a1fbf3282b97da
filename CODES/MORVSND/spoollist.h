// The spool directory as the run found it. The run works through it twice
// (its headers, then the sweep), and the game may add files meanwhile, so
// the listing is taken once at the start. It is kept in a scratch file in
// the main directory, not in memory: a queue of a million files costs the
// run no more memory than a queue of one.
#ifndef MORV_MORVSND_SPOOLLIST_H
#define MORV_MORVSND_SPOOLLIST_H

#include <cstdint>
#include <functional>
#include <string>

#include "common/file_names.h"
#include "dos/fs.h"

// One listed file: 56 bytes, little-endian. Its 8.3 name, NUL-padded, in
// bytes 0-12 (13-15 are 0), then its identity (two 64-bit words), size,
// modification and change times (nanoseconds).
enum { SPOOL_LIST_RECORD_SIZE = 56 };

void encode_spool_entry(const dos::Entry &e, unsigned char out[SPOOL_LIST_RECORD_SIZE]);
dos::Entry decode_spool_entry(const unsigned char in[SPOOL_LIST_RECORD_SIZE]);

class SpoolList {
  public:
    explicit SpoolList(dos::Fs &fs) : fs_(fs) {}
    SpoolList(const SpoolList &) = delete;
    SpoolList &operator=(const SpoolList &) = delete;
    ~SpoolList(); // the scratch file goes

    // Lists the ordinary 8.3 files of `spool_prefix` into the scratch file.
    // On an error, the files listed before it are kept and can be read;
    // *scratch tells whether the scratch file, not the directory, failed.
    host::Status take(const std::string &spool_prefix, bool *scratch);
    // How many of the listed files are headers (*.msg).
    long headers() const { return headers_; }
    // Calls `each` with every listed file, in the order listed, until it
    // answers false. An error when the scratch file cannot be read back.
    host::Status each(const std::function<bool(const dos::Entry &)> &each) const;

  private:
    dos::Fs &fs_;
    bool made_ = false;
    long listed_ = 0;
    long headers_ = 0;
};

#endif

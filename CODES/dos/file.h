// A file as the programs use it: a buffered stream over a host file, in DOS
// text mode (CR LF line ends, Ctrl-Z ends a read) or as raw bytes, that
// remembers the first error it met, since a full disk often shows only when
// the buffer goes out.
#ifndef MORV_DOS_FILE_H
#define MORV_DOS_FILE_H

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "dos/fs.h"

// printf-style checking of a function's format and arguments; GNU's own
// format where the compiler tells it from the C library's (mingw).
#if defined(__clang__)
#define MORV_PRINTF_FORMAT(f, a) __attribute__((format(printf, f, a)))
#elif defined(__GNUC__)
#define MORV_PRINTF_FORMAT(f, a) __attribute__((format(gnu_printf, f, a)))
#else
#define MORV_PRINTF_FORMAT(f, a)
#endif

namespace dos {

// Owns its host file: the destructor flushes and closes what is still
// open, so that an early return leaks nothing. Where the outcome matters
// (the success path of a write), close() says it.
class File {
  public:
    File(host::Host &h, host::File *f, Mode mode, std::string host_path);
    ~File();
    File(const File &) = delete;
    File &operator=(const File &) = delete;

    // Reads up to `n` bytes; *got is less only at the end of the file (or
    // at Ctrl-Z in text mode).
    Status read(void *buf, size_t n, size_t *got);
    // The next line, or the next `max_chars` characters of a longer one,
    // up to and including its line end. False at the end of the file, or
    // on a read error (kept for error()).
    bool read_line(std::string *line, size_t max_chars);
    // Writes all `n` bytes (text mode: each \n as CR LF).
    Status write(const void *buf, size_t n);
    Status printf(const char *fmt, ...) MORV_PRINTF_FORMAT(2, 3);
    Status vprintf(const char *fmt, va_list ap) MORV_PRINTF_FORMAT(2, 0);
    // Sends what is buffered to the host and lets the buffer go.
    Status flush();
    // Flushes and makes the file's data durable.
    Status sync();
    // The first error the file met, or ok.
    Status error() const { return err_; }
    // Positions the next read (or write) at `offset`.
    Status seek(int64_t offset);
    // The file's size now (after flushing).
    Status size(int64_t *out);
    // Flushes, then cuts the file back to `length`; later writes go to the
    // new end. The error state is cleared: what failed lies past the cut.
    Status truncate(int64_t length);
    Status lock();
    Status unlock();
    // Clears the hidden mark a temporary file was made with, so that the
    // name it is renamed to is seen.
    Status reveal();
    // The identity of the open file, and whether a name still refers to it.
    Status identity(host::Identity *id, bool *linked);
    Status stamp(Stamp *out);

    // Copies `n` bytes from this file's read position to the end of `to`,
    // in bounded memory (bytes already buffered here go first).
    struct Copy {
        int64_t copied = 0; // bytes that reached `to`
        Status read_error;  // a failed read of this file
        Status write_error; // a failed write to `to`
        bool ended = false; // this file ended before `n`
    };
    Copy copy_to(File *to, int64_t n);
    // The same, with every byte copied passing through `watch` on its way
    // (a checksum over them): the bytes go through memory, never around it.
    Copy copy_to(File *to, int64_t n, const host::CopyWatch &watch);
    // Writes `n` bytes at `offset` of a file opened to append, over bytes
    // it holds (what is buffered goes first); later writes still go to the
    // end.
    Status write_at(int64_t offset, const void *buf, size_t n);

    // Flushes and closes; the first error the file met, a full disk often
    // showing only here. The host file is closed either way; a second
    // close() answers ok and does nothing.
    Status close();

    // The host's path of the file.
    const std::string &path() const { return path_; }
    // The host's own file, for the calls of the host that take one.
    host::File *host_file() const { return file_; }

  private:
    static constexpr size_t BUFFER = 64 * 1024;
    static constexpr size_t FIRST_BUFFER = 4 * 1024;
    // The buffer, grown to hold at least `need` bytes (at most BUFFER),
    // keeping the bytes it holds.
    char *buffer(size_t need);
    Status fail(const Status &s);
    Status flush_buffer();
    Status flushed_info(host::Info *info);
    bool refill();
    int text_getc();
    int getc();
    Status buffered_write(const char *p, size_t n);
    Copy copy_watched(File *to, int64_t n, const host::CopyWatch *watch);

    host::Host &host_;
    host::File *file_;
    bool text_, writing_;
    bool at_end_ = false; // the end of the file, or Ctrl-Z, met (reading)
    Status err_;
    std::string path_;
    // Taken on first use and grown from FIRST_BUFFER to BUFFER bytes as reads
    // fill it or writes need it: most files are opened for one small read or
    // write, and copies go around the buffer.
    std::unique_ptr<char[]> buf_;
    size_t cap_ = 0; // bytes buf_ holds room for
    size_t pos_ = 0; // next byte to hand out (reading)
    size_t len_ = 0; // bytes held in the buffer
};

} // namespace dos

#endif

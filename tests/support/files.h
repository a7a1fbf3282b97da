// Scratch directories and whole-file helpers, for the tests, the fuzz
// targets and the benchmark. A failure to set something up is an exception:
// the test fails, the fuzz target stops.
#ifndef MORV_SUPPORT_FILES_H
#define MORV_SUPPORT_FILES_H

#include <cstdint>
#include <string>
#include <vector>

namespace th {

// A fresh directory under the system's temporary directory, removed with
// everything in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    // path() + "/" + relative
    std::string operator/(const std::string &relative) const;

  private:
    std::string path_;
};

// Writes the whole file, creating missing parent directories.
void write_file(const std::string &path, const std::string &bytes);
// The whole file; "" when it cannot be read (*ok false then, when given).
std::string read_file(const std::string &path, bool *ok = nullptr);
// Whether anything is there (a broken link too).
bool exists(const std::string &path);
bool is_regular(const std::string &path);
void make_dir(const std::string &path);
// Names in a directory (hidden ones too), sorted.
std::vector<std::string> list_dir(const std::string &path);
// Cuts a file to nothing (a missing one is left missing).
void empty_file(const std::string &path);
// Removes `path` and everything beneath it, read-only or not.
void remove_tree(const std::string &path);
// Removes everything inside `path`, keeping the directory itself.
void empty_dir(const std::string &path);

// What tells a file apart from every other one at the moment: device and
// inode numbers on POSIX, volume serial number and file index on Windows
// (read here, not through the programs' host). `ok` false when `path`
// names nothing.
struct FileId {
    bool ok = false;
    uint64_t volume = 0, index = 0;
    bool operator==(const FileId &o) const
    {
        return ok == o.ok && volume == o.volume && index == o.index;
    }
    bool operator!=(const FileId &o) const { return !(*this == o); }
};
FileId file_id(const std::string &path);

// The separator of the host's own paths ('\\' on Windows, '/' elsewhere),
// and `path` with each '/' written as it: a path as the programs name it
// to the host and in their messages.
char separator();
std::string host_seps(const std::string &path);

} // namespace th

#endif

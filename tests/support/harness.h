// Test support: scratch BBS directories, running the real programs as the
// network software or a sysop would, and building the files they read.
#ifndef MORV_TEST_HARNESS_H
#define MORV_TEST_HARNESS_H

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

// Whole-file helpers; write_file creates missing parent directories.
void write_file(const std::string &path, const std::string &bytes);
std::string read_file(const std::string &path); // "" when missing
bool exists(const std::string &path);
void make_dir(const std::string &path);
// Names in a directory (hidden ones too), sorted.
std::vector<std::string> list_dir(const std::string &path);

struct RunResult {
    int status = -1;       // exit status 0-255, or -1 when killed by a signal
    int signal = 0;        // the signal that ended it, if any
    std::string out;       // everything written to standard output
};

// Runs `exe` with `args` in directory `cwd`, standard input empty, with
// TZ=UTC unless `env` sets TZ; `env` holds extra NAME=value entries. A run
// that takes more than two minutes is killed by SIGALRM.
// A `fsize_limit` of 0 or more becomes the child's file-size limit
// (RLIMIT_FSIZE) in bytes, as a full or limited disk would stop a write.
RunResult run(const std::string &exe, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env = {},
              int64_t fsize_limit = -1);

// The same, in the background: start() returns at once, finish() waits
// for the program to end and gives what run() gives.
struct Child {
    int pid = -1;
    int out_fd = -1; // its standard output
};
Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env = {}, int64_t fsize_limit = -1);
RunResult finish(Child &c);

// Waits for child `pid` and fills r.status / r.signal from how it ended.
void wait_for(int pid, RunResult &r);

// Paths of the programs under test, set by the build.
std::string morvsnd_exe();
std::string morvrcv_exe();

// Every "\n" becomes "\r\n": what a run log holds for text written with \n.
std::string crlf(const std::string &text);

// The lines of a run log (split at CR LF, line ends removed).
std::vector<std::string> log_lines(const std::string &log);

// ---- Builders for the files the programs read ---------------------------------

struct NetHeader {
    uint16_t tosys = 1, touser = 1, fromsys = 2, fromuser = 1;
    uint16_t main_type = 27, minor_type = 59, list_len = 0;
    uint32_t daten = 0;
    uint32_t length = 0; // 0: size + 49 is filled in by packet()
    uint16_t method = 0;
};

std::string le16(uint16_t v);
std::string le32(uint32_t v);

// 24 bytes of packet header, exactly as given.
std::string net_header_bytes(const NetHeader &h);
// 49 bytes of file record: `fn` (up to 13 bytes, zero-padded), `size`.
std::string morvpkt_bytes(const std::string &fn, int32_t size);
// A whole packet carrying `payload` under `fn`; length = size + 49 unless
// h.length is set.
std::string packet(const std::string &fn, const std::string &payload, NetHeader h = {});

// A 190-byte stored-message header.
std::string fido_header(const std::string &subject, int16_t destNet, int16_t destNode,
                        int16_t orgNode);

// data/networks.dat with one 100-byte record per name.
std::string networks_dat(const std::vector<std::string> &names);

// `n` bytes of repeatable, non-repeating-looking content.
std::string pattern_bytes(size_t n, unsigned seed = 1);

} // namespace th

#endif

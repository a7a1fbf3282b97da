#include "fuzz_support.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fz {

namespace {

std::string g_scratch;

void remove_scratch()
{
    if (!g_scratch.empty())
        remove_tree(g_scratch);
}

[[noreturn]] void setup_failed(const char *what, const std::string &path)
{
    std::fprintf(stderr, "fuzz setup: %s %s: %s\n", what, path.c_str(), std::strerror(errno));
    std::abort();
}

bool usable_dir(const char *dir)
{
    struct stat st;
    return dir && *dir && stat(dir, &st) == 0 && S_ISDIR(st.st_mode) && access(dir, W_OK) == 0;
}

} // namespace

void violation(const char *what)
{
    std::fprintf(stderr, "\n==== invariant violated: %s\n", what);
    std::fflush(stderr);
    __builtin_trap();
}

void silence_stdout()
{
    if (!std::freopen("/dev/null", "w", stdout))
        setup_failed("freopen", "/dev/null");
}

std::string make_scratch(const char *tag)
{
    const char *base = std::getenv("FUZZ_SCRATCH");
    if (!usable_dir(base))
        base = usable_dir("/dev/shm") ? "/dev/shm" : std::getenv("TMPDIR");
    if (!usable_dir(base))
        base = "/tmp";
    std::string templ = std::string(base) + "/morv-" + tag + "-XXXXXX";
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        setup_failed("mkdtemp", templ);
    g_scratch = buf.data();
    std::atexit(remove_scratch);
    if (chdir(g_scratch.c_str()) != 0)
        setup_failed("chdir", g_scratch);
    return g_scratch;
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0777) != 0 && errno != EEXIST)
        setup_failed("mkdir", path);
}

void write_file(const std::string &path, const void *data, size_t n)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        setup_failed("create", path);
    const char *p = static_cast<const char *>(data);
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w < 0)
            setup_failed("write", path);
        p += w;
        n -= static_cast<size_t>(w);
    }
    close(fd);
}

void write_file(const std::string &path, const std::string &bytes)
{
    write_file(path, bytes.data(), bytes.size());
}

std::string read_file(const std::string &path, bool *ok)
{
    std::string out;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (ok)
        *ok = fd >= 0;
    if (fd < 0)
        return out;
    char buf[65536];
    for (;;) {
        ssize_t r = read(fd, buf, sizeof buf);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0) {
            if (r < 0 && ok)
                *ok = false;
            break;
        }
        out.append(buf, static_cast<size_t>(r));
    }
    close(fd);
    return out;
}

bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void truncate_file(const std::string &path)
{
    if (truncate(path.c_str(), 0) != 0 && errno != ENOENT)
        setup_failed("truncate", path);
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    DIR *dp = opendir(path.c_str());
    if (!dp)
        return names;
    while (struct dirent *de = readdir(dp))
        if (std::strcmp(de->d_name, ".") != 0 && std::strcmp(de->d_name, "..") != 0)
            names.push_back(de->d_name);
    closedir(dp);
    std::sort(names.begin(), names.end());
    return names;
}

void empty_dir(const std::string &path)
{
    for (const std::string &name : list_dir(path))
        remove_tree(path + "/" + name);
}

void remove_tree(const std::string &path)
{
    struct stat st;
    if (lstat(path.c_str(), &st) != 0)
        return;
    if (S_ISDIR(st.st_mode)) {
        chmod(path.c_str(), 0777);
        empty_dir(path);
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

std::string folded(const std::string &name)
{
    std::string out(name);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

uint16_t le16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t le32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

bool ends_with(const std::string &text, const std::string &tail)
{
    return text.size() >= tail.size() &&
           text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool names_no_file(const std::string &bare)
{
    if (bare.empty() || bare[0] == '.')
        return true;
    for (char c : bare)
        if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7F)
            return true;
    return false;
}

std::vector<std::string> text_pieces(const unsigned char *d, size_t n)
{
    std::vector<std::string> pieces;
    std::string cur;
    for (size_t i = 0; i < n; ++i) {
        char c = static_cast<char>(d[i]);
        if (c == '\r')
            continue;
        if (c == '\x1a')
            break;
        cur += c;
        if (c == '\n' || cur.size() == 59) {
            pieces.push_back(cur);
            cur.clear();
        }
    }
    if (!cur.empty())
        pieces.push_back(cur);
    return pieces;
}

} // namespace fz

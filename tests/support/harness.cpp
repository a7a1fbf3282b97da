#include "harness.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace th {

TempDir::TempDir()
{
    std::string base = (fs::temp_directory_path() / "morvtest-XXXXXX").string();
    std::vector<char> buf(base.begin(), base.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir()
{
    std::error_code ec;
    // Read-only files and directories made by a test must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(path_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

std::string TempDir::operator/(const std::string &relative) const
{
    return path_ + "/" + relative;
}

void write_file(const std::string &path, const std::string &bytes)
{
    fs::path p(path);
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return "";
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool exists(const std::string &path)
{
    std::error_code ec;
    return fs::exists(fs::symlink_status(path, ec));
}

void make_dir(const std::string &path)
{
    fs::create_directories(path);
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

Child start(const std::string &exe, const std::vector<std::string> &args, const std::string &cwd,
            const std::vector<std::string> &env, int64_t fsize_limit)
{
    int pipefd[2];
    if (pipe(pipefd) != 0)
        throw std::runtime_error("pipe failed");
    pid_t pid = fork();
    if (pid < 0)
        throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(pipefd[1], 1);
        close(pipefd[0]);
        close(pipefd[1]);
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        // A run that hangs ends by SIGALRM (the alarm outlives exec), so
        // that a test sees a signal instead of waiting for ever.
        alarm(120);
        if (fsize_limit >= 0) {
            struct rlimit rl;
            rl.rlim_cur = rl.rlim_max = static_cast<rlim_t>(fsize_limit);
            if (setrlimit(RLIMIT_FSIZE, &rl) != 0)
                _exit(127);
        }
        bool tz_given = false;
        for (const std::string &e : env)
            tz_given = tz_given || e.rfind("TZ=", 0) == 0;
        if (!tz_given)
            setenv("TZ", "UTC", 1);
        for (const std::string &e : env) {
            size_t eq = e.find('=');
            setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
        }
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(exe.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(exe.c_str(), argv.data());
        _exit(127);
    }
    close(pipefd[1]);
    Child c;
    c.pid = pid;
    c.out_fd = pipefd[0];
    return c;
}

RunResult finish(Child &c)
{
    RunResult r;
    char buf[4096];
    ssize_t n;
    while ((n = read(c.out_fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
        if (n > 0)
            r.out.append(buf, static_cast<size_t>(n));
    close(c.out_fd);
    c.out_fd = -1;
    wait_for(c.pid, r);
    c.pid = -1;
    return r;
}

RunResult run(const std::string &exe, const std::vector<std::string> &args,
              const std::string &cwd, const std::vector<std::string> &env,
              int64_t fsize_limit)
{
    Child c = start(exe, args, cwd, env, fsize_limit);
    return finish(c);
}

void wait_for(int pid, RunResult &r)
{
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(st))
        r.status = WEXITSTATUS(st);
    else if (WIFSIGNALED(st))
        r.signal = WTERMSIG(st);
}

std::string morvsnd_exe()
{
    return MORVSND_EXE;
}

std::string morvrcv_exe()
{
    return MORVRCV_EXE;
}

std::string crlf(const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

std::vector<std::string> log_lines(const std::string &log)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(log.substr(start));
            break;
        }
        lines.push_back(log.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string le16(uint16_t v)
{
    std::string s(2, '\0');
    s[0] = static_cast<char>(v & 0xFF);
    s[1] = static_cast<char>(v >> 8);
    return s;
}

std::string le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

std::string net_header_bytes(const NetHeader &h)
{
    return le16(h.tosys) + le16(h.touser) + le16(h.fromsys) + le16(h.fromuser) +
           le16(h.main_type) + le16(h.minor_type) + le16(h.list_len) + le32(h.daten) +
           le32(h.length) + le16(h.method);
}

std::string morvpkt_bytes(const std::string &fn, int32_t size)
{
    std::string name = fn.substr(0, 13);
    name.resize(13, '\0');
    return name + le32(static_cast<uint32_t>(size)) + std::string(32, '\0');
}

std::string packet(const std::string &fn, const std::string &payload, NetHeader h)
{
    if (h.length == 0)
        h.length = static_cast<uint32_t>(payload.size() + 49);
    return net_header_bytes(h) + morvpkt_bytes(fn, static_cast<int32_t>(payload.size())) +
           payload;
}

std::string fido_header(const std::string &subject, int16_t destNet, int16_t destNode,
                        int16_t orgNode)
{
    std::string b(190, '\0');
    b.replace(72, std::min<size_t>(subject.size(), 72), subject.substr(0, 72));
    b.replace(166, 2, le16(static_cast<uint16_t>(destNode)));
    b.replace(168, 2, le16(static_cast<uint16_t>(orgNode)));
    b.replace(174, 2, le16(static_cast<uint16_t>(destNet)));
    return b;
}

std::string networks_dat(const std::vector<std::string> &names)
{
    std::string out;
    for (const std::string &n : names) {
        std::string rec(100, '\0');
        rec.replace(1, std::min<size_t>(n.size(), 16), n.substr(0, 16));
        out += rec;
    }
    return out;
}

std::string pattern_bytes(size_t n, unsigned seed)
{
    std::string s(n, '\0');
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245u + 12345u;
        s[i] = static_cast<char>(x >> 24);
    }
    return s;
}

} // namespace th

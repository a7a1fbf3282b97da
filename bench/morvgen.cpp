// morvgen: makes the systems the benchmark runs the programs on. The same
// arguments always give the same bytes.
//
//   morvgen sender DIR --files N --size BYTES
//       A sending BBS: spool/ holds F0000001.DAT ... (N files of BYTES bytes)
//       and a stored-message header M0000001.MSG ... for each, addressed to
//       system 2 of network 1, which is connected (net1/callout.net).
//       files.list names the spool files (spool/F0000001.DAT ...), one a
//       line, for a baseline's cat.
//   morvgen receiver DIR --files N --size BYTES [--tar]
//       A receiving BBS: data/networks.dat, inbound/, and net1/temp59.net
//       with N packets carrying F0000001.DAT ... of BYTES bytes each, each
//       with its checksum as the sender writes it: the same files as the
//       sender's. With --tar also payload.tar, the carried
//       files as one tar archive, for a baseline's tar -xf.
//   morvgen headers DIR --files N
//       A sending BBS as above, with N headers and N files of 16 bytes.
//
// DIR must not exist yet.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <sys/stat.h>

#include "builders.h"

namespace {

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "morvgen: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

void make_dir(const std::string &path)
{
    if (mkdir(path.c_str(), 0755) != 0)
        fail("cannot make " + path);
}

struct Out {
    explicit Out(const std::string &path) : path_(path), f_(std::fopen(path.c_str(), "wb"))
    {
        if (!f_)
            fail("cannot create " + path);
    }
    ~Out()
    {
        if (std::fclose(f_) != 0)
            fail("cannot write " + path_);
    }
    Out(const Out &) = delete;
    Out &operator=(const Out &) = delete;
    void put(const std::string &bytes)
    {
        if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size())
            fail("cannot write " + path_);
    }

  private:
    std::string path_;
    std::FILE *f_;
};

// F0000001.DAT, M0000001.MSG, ...
std::string name(char lead, long i, const char *ext)
{
    char b[32];
    std::snprintf(b, sizeof b, "%c%07ld.%s", lead, i, ext);
    return b;
}

// The bytes of file i: its number first, so that no two are alike.
std::string content(long i, size_t size)
{
    std::string s = th::pattern_bytes(size, static_cast<unsigned>(i));
    char tag[32];
    int n = std::snprintf(tag, sizeof tag, "%07ld\n", i);
    s.replace(0, std::min(size, static_cast<size_t>(n)), tag,
              std::min(size, static_cast<size_t>(n)));
    return s;
}

void sender(const std::string &dir, long files, size_t size)
{
    make_dir(dir);
    for (const char *sub : {"/inbound", "/spool", "/net1"})
        make_dir(dir + sub);
    Out(dir + "/morvsnd.cfg").put("inbound/\r\nspool/\r\nnet1/\r\n");
    Out(dir + "/net1/callout.net").put("");
    Out list(dir + "/files.list");
    for (long i = 1; i <= files; ++i) {
        std::string f = name('F', i, "DAT");
        Out(dir + "/spool/" + f).put(content(i, size));
        Out(dir + "/spool/" + name('M', i, "MSG")).put(th::fido_header("spool/" + f, 1, 2, 1));
        list.put("spool/" + f + "\n");
    }
}

std::string octal(size_t value, size_t width)
{
    char b[24];
    std::snprintf(b, sizeof b, "%0*zo", static_cast<int>(width - 1), value);
    return std::string(b, width - 1) + '\0';
}

// One ustar member header for a regular file.
std::string tar_header(const std::string &name, size_t size)
{
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    h.replace(100, 8, octal(0644, 8));
    h.replace(108, 8, octal(0, 8));
    h.replace(116, 8, octal(0, 8));
    h.replace(124, 12, octal(size, 12));
    h.replace(136, 12, octal(0, 12));
    h.replace(148, 8, std::string(8, ' '));
    h[156] = '0';
    h.replace(257, 8,
              std::string("ustar\0"
                          "00",
                          8));
    unsigned sum = 0;
    for (char c : h)
        sum += static_cast<unsigned char>(c);
    h.replace(148, 8, octal(sum, 7) + ' ');
    return h;
}

void receiver(const std::string &dir, long files, size_t size, bool tar)
{
    make_dir(dir);
    for (const char *sub : {"/inbound", "/data", "/net1"})
        make_dir(dir + sub);
    Out(dir + "/morvsnd.cfg").put("inbound/\r\nspool/\r\nnet1/\r\n");
    Out(dir + "/data/networks.dat").put(th::networks_dat_records({{"BENCHNET", 2, "net1/"}}));
    Out packets(dir + "/net1/temp59.net");
    std::optional<Out> archive;
    if (tar)
        archive.emplace(dir + "/payload.tar");
    th::NetHeader h;
    h.tosys = 2;
    h.fromsys = 1;
    h.daten = 0x60000000u;
    for (long i = 1; i <= files; ++i) {
        std::string f = name('F', i, "DAT"), body = content(i, size);
        packets.put(th::sealed(f, body, h));
        if (archive) {
            archive->put(tar_header(f, size));
            archive->put(body);
            archive->put(std::string((512 - size % 512) % 512, '\0'));
        }
    }
    if (archive)
        archive->put(std::string(1024, '\0'));
}

[[noreturn]] void usage()
{
    std::fprintf(stderr, "usage: morvgen sender|receiver DIR --files N --size BYTES [--tar]\n"
                         "       morvgen headers DIR --files N\n");
    std::exit(2);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 3)
        usage();
    std::string job = argv[1], dir = argv[2];
    long files = -1, size = job == "headers" ? 16 : -1;
    bool tar = false;
    for (int i = 3; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--tar" && job == "receiver")
            tar = true;
        else if ((a == "--files" || (a == "--size" && job != "headers")) && i + 1 < argc)
            (a == "--files" ? files : size) = std::strtol(argv[++i], nullptr, 10);
        else
            usage();
    }
    if (files < 1 || files > 9999999 || size < 0)
        usage();
    if (job == "sender" || job == "headers")
        sender(dir, files, static_cast<size_t>(size));
    else if (job == "receiver")
        receiver(dir, files, static_cast<size_t>(size), tar);
    else
        usage();
    return 0;
}

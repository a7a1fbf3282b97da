/*
 * Works on real files and directories through std::filesystem and standard streams, beside the
 * host interface the programs use. Setup steps such as write_file(), make_dir() and empty_file()
 * throw when they fail, while exists(), is_regular() and file_id() answer false or an id that is
 * not ok. A TempDir makes its directory on construction and hands it to remove_tree() at the end;
 * empty_dir() uses the same removal on each name list_dir() gives.
 */
#include "files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;

namespace th {

TempDir::TempDir()
{
    // A name nobody has taken: create_directory() creates it only when
    // nothing of the name is there.
    static std::mt19937_64 random{std::random_device{}()};
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    fs::path base = fs::temp_directory_path();
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = "morvtest-";
        // `sizeof letters` counts the ending zero byte, so the index runs from 0 to 35 and never
        // picks that byte.
        for (int i = 0; i < 8; ++i)
            name += letters[random() % (sizeof letters - 1)];
        std::error_code ec;
        if (fs::create_directory(base / name, ec)) {
            path_ = (base / name).string();
            return;
        }
        // A directory already of this name gives false with `ec` clear, and the loop draws
        // another; a real error would only repeat, so it ends the search at once.
        if (ec)
            throw std::runtime_error("cannot create a directory in " + base.string() + ": " +
                                     ec.message());
    }
    throw std::runtime_error("no free name for a scratch directory in " + base.string());
}

TempDir::~TempDir()
{
    remove_tree(path_);
}

std::string TempDir::operator/(const std::string &relative) const
{
    return path_ + "/" + relative;
}

void write_file(const std::string &path, const std::string &bytes)
{
    fs::path p(path);
    // A bare name such as "a.dat" has an empty parent, which is nothing to create.
    if (p.has_parent_path())
        fs::create_directories(p.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = static_cast<bool>(in);
    if (!in)
        return "";
    std::ostringstream ss;
    // An empty file inserts nothing and sets failbit on `ss`, not on `in`, so *ok stays true and
    // tells it from a file that cannot be opened.
    ss << in.rdbuf();
    if (ok && in.bad())
        *ok = false;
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
    // With `ec` given, a directory that cannot be opened yields an empty list instead of an
    // exception.
    for (const auto &e : fs::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_regular(const std::string &path)
{
    std::error_code ec;
    // The link itself is asked about, so a link to a regular file answers false.
    return fs::is_regular_file(fs::symlink_status(path, ec));
}

void empty_file(const std::string &path)
{
    std::error_code ec;
    if (!fs::exists(fs::status(path, ec))) // what a link leads to
        return;
    fs::resize_file(path, 0, ec);
    if (ec)
        throw std::runtime_error("cannot empty " + path + ": " + ec.message());
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    // Read-only files and directories must not stop the removal.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    // The walk above visits only what lies beneath `path`, so the top directory gets its
    // permissions here.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

FileId file_id(const std::string &path)
{
    FileId id;
#ifdef _WIN32
    // Access 0 asks for metadata alone, full sharing admits other open handles, and
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a directory be opened.
    HANDLE h = CreateFileW(fs::path(path).wstring().c_str(), 0,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return id;
    BY_HANDLE_FILE_INFORMATION info;
    if (GetFileInformationByHandle(h, &info)) {
        id.ok = true;
        id.volume = info.dwVolumeSerialNumber;
        // Widened before the shift, so a high half of 1 and a low half of 2 give 0x100000002.
        id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    }
    CloseHandle(h);
#else
    struct stat st;
    if (stat(path.c_str(), &st) == 0) {
        id.ok = true;
        id.volume = static_cast<uint64_t>(st.st_dev);
        id.index = static_cast<uint64_t>(st.st_ino);
    }
#endif
    return id;
}

char separator()
{
#ifdef _WIN32
    return '\\';
#else
    return '/';
#endif
}

std::string host_seps(const std::string &path)
{
    std::string out = path;
    for (char &c : out)
        if (c == '/')
            c = separator();
    return out;
}

void empty_dir(const std::string &path)
{
    // The names are all gathered before the first removal, so no directory iterator is live while
    // entries go.
    for (const std::string &name : list_dir(path))
        remove_tree(path + "/" + name);
}

} // namespace th

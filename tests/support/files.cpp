#include "files.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <stdlib.h>
#include <sys/stat.h>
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
    remove_tree(path_);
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

std::string read_file(const std::string &path, bool *ok)
{
    std::ifstream in(path, std::ios::binary);
    if (ok)
        *ok = static_cast<bool>(in);
    if (!in)
        return "";
    std::ostringstream ss;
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
    for (const auto &e : fs::directory_iterator(path, ec))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

bool is_regular(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void empty_file(const std::string &path)
{
    if (truncate(path.c_str(), 0) != 0 && errno != ENOENT)
        throw std::runtime_error("cannot empty " + path);
}

void remove_tree(const std::string &path)
{
    std::error_code ec;
    // Read-only files and directories must not stop the removal.
    for (auto it = fs::recursive_directory_iterator(path, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    ec.clear();
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path, ec);
}

void empty_dir(const std::string &path)
{
    for (const std::string &name : list_dir(path))
        remove_tree(path + "/" + name);
}

} // namespace th

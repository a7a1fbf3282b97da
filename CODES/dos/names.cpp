#include "dos/names.h"

#include <cstring>

namespace dos {

namespace {

char fold(char c)
{
    return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

bool dos_char(unsigned char c)
{
    if (c >= 0x80)
        return true; // code-page characters
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    return std::strchr("!#$%&'()-@^_`{}~", c) != nullptr && c != '\0';
}

// Expands one field of a name or pattern into a fixed-width, blank-padded
// field, the way DOS compares names: '*' fills the rest with '?'.
void expand(const char *src, size_t len, char *out, size_t width)
{
    size_t o = 0;
    for (size_t i = 0; i < len && o < width; ++i) {
        if (src[i] == '*') {
            while (o < width)
                out[o++] = '?';
            return;
        }
        out[o++] = fold(src[i]);
    }
    while (o < width)
        out[o++] = ' ';
}

// A character that no name of a file or directory may hold on some system
// of the league (separators aside).
bool unholdable(unsigned char c)
{
    return c < 0x20 || c == 0x7F || (c != '\0' && std::strchr("<>:\"|?*", c) != nullptr);
}

void split(const char *s, char base[8], char ext[3])
{
    const char *dot = std::strrchr(s, '.');
    size_t blen = dot ? static_cast<size_t>(dot - s) : std::strlen(s);
    expand(s, blen, base, 8);
    if (dot)
        expand(dot + 1, std::strlen(dot + 1), ext, 3);
    else
        expand("", 0, ext, 3);
}

} // namespace

bool valid_name(const char *name)
{
    size_t len = std::strlen(name);
    if (len == 0 || len > 12)
        return false;
    const char *dot = std::strchr(name, '.');
    size_t blen = dot ? static_cast<size_t>(dot - name) : len;
    if (blen < 1 || blen > 8)
        return false;
    for (size_t i = 0; i < blen; ++i)
        if (!dos_char(static_cast<unsigned char>(name[i])))
            return false;
    if (!dot)
        return true;
    const char *ext = dot + 1;
    size_t elen = std::strlen(ext);
    if (elen < 1 || elen > 3)
        return false;
    for (size_t i = 0; i < elen; ++i)
        if (!dos_char(static_cast<unsigned char>(ext[i])))
            return false;
    return true;
}

bool match(const char *pattern, const char *name)
{
    char pb[8], pe[3], nb[8], ne[3];
    split(pattern, pb, pe);
    split(name, nb, ne);
    for (int i = 0; i < 8; ++i)
        if (pb[i] != '?' && pb[i] != nb[i])
            return false;
    for (int i = 0; i < 3; ++i)
        if (pe[i] != '?' && pe[i] != ne[i])
            return false;
    return true;
}

bool hidden_name(const char *name)
{
    return name[0] == '.';
}

bool drive_prefix(const char *path)
{
    char c = fold(path[0]);
    return c >= 'A' && c <= 'Z' && path[1] == ':';
}

bool same_name(const char *a, const char *b)
{
    for (; *a && *b; ++a, ++b)
        if (fold(*a) != fold(*b))
            return false;
    return *a == *b;
}

std::string folded(const std::string &name)
{
    std::string out(name);
    for (char &c : out)
        c = fold(c);
    return out;
}

const char *bare_name(const char *path)
{
    const char *bare = path;
    for (const char *p = path; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            bare = p + 1;
    return bare;
}

std::string opened_path(const char *path)
{
    std::string out(path);
    size_t bare = static_cast<size_t>(bare_name(path) - path);
    while (out.size() > bare && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    // Directories, from the last one back: a separator behind a dot. A name
    // of dots alone ("..", "...") is no name with a dot at its end.
    for (size_t i = bare; i-- > 1;) {
        if (out[i] != '/' && out[i] != '\\')
            continue;
        if (out[i - 1] != '.')
            continue;
        size_t start = i - 1;
        while (start > 0 && std::strchr("/\\:", out[start - 1]) == nullptr)
            --start;
        if (out.find_first_not_of('.', start) < i - 1)
            out.erase(--i, 1); // the separator, moved to i, is passed
    }
    return out;
}

bool device_name(const std::string &name)
{
    static const char *const DEVICES[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1",   "COM2",
                                          "COM3", "COM4", "COM5", "COM6", "COM7",   "COM8",
                                          "COM9", "LPT1", "LPT2", "LPT3", "LPT4",   "LPT5",
                                          "LPT6", "LPT7", "LPT8", "LPT9", "CONIN$", "CONOUT$"};
    // The base: up to the first dot, without the blanks that end it.
    std::string base = name.substr(0, name.find('.'));
    while (!base.empty() && base.back() == ' ')
        base.pop_back();
    for (const char *device : DEVICES)
        if (same_name(base.c_str(), device))
            return true;
    return false;
}

bool names_no_file(const char *bare)
{
    size_t len = std::strlen(bare);
    if (len == 0 || hidden_name(bare))
        return true;
    for (size_t i = 0; i < len; ++i)
        if (unholdable(static_cast<unsigned char>(bare[i])) || bare[i] == '/' || bare[i] == '\\')
            return true;
    if (bare[len - 1] == '.' || bare[len - 1] == ' ')
        return true;
    return device_name(bare);
}

bool names_no_directory(const std::string &component)
{
    for (char c : component)
        if (unholdable(static_cast<unsigned char>(c)))
            return true;
    return device_name(component);
}

std::string directory_naming_none(const std::string &dirs)
{
    size_t start = drive_prefix(dirs.c_str()) ? 2 : 0;
    while (start < dirs.size()) {
        size_t end = start;
        while (end < dirs.size() && dirs[end] != '/' && dirs[end] != '\\')
            ++end;
        std::string component = dirs.substr(start, end - start);
        if (!component.empty() && names_no_directory(component))
            return component;
        start = end + 1;
    }
    return std::string();
}

bool path_names_no_file(const char *path)
{
    const char *bare = bare_name(path);
    return names_no_file(bare) ||
           !directory_naming_none(std::string(path, static_cast<size_t>(bare - path))).empty();
}

} // namespace dos

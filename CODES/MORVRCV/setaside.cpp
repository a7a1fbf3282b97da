#include "setaside.h"

#include <cstdio>

namespace {

enum { MAX_SETASIDE_NUMBER = 9999 };

// The first free name in the directory; PLAT_EEXIST when all are taken.
int make_file(SetAside &s)
{
    for (int n = 1; n <= MAX_SETASIDE_NUMBER; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "morv%04d.bad", n);
        std::string path = s.dir + name;
        int st = plat_create_new(path.c_str(), &s.file);
        if (st == PLAT_EEXIST)
            continue;
        if (st == PLAT_OK)
            s.path = path;
        return st;
    }
    return PLAT_EEXIST;
}

} // namespace

void setaside_begin(SetAside &s, const char *packet_path)
{
    std::string p(packet_path);
    size_t cut = p.size();
    while (cut > 0 && !plat_is_sep(p[cut - 1]))
        --cut;
    s.dir = p.substr(0, cut);
    s.path.clear();
    s.file = nullptr;
    s.stretches = 0;
    s.bytes = 0;
}

int setaside_add(SetAside &s, PacketSource &src, int64_t pos, int64_t n)
{
    if (!s.file) {
        int st = make_file(s);
        if (st != PLAT_OK)
            return st;
    }
    PlatCopy c = src.copy_to(s.file, pos, n);
    if (c.write_error != PLAT_OK)
        return c.write_error;
    if (c.read_error != PLAT_OK)
        return c.read_error;
    ++s.stretches;
    s.bytes += n;
    return PLAT_OK;
}

int setaside_finish(SetAside &s)
{
    if (!s.file)
        return PLAT_OK;
    int st = plat_sync(s.file);
    int closed = plat_close(s.file);
    s.file = nullptr;
    if (st == PLAT_OK)
        st = closed;
    if (st == PLAT_OK)
        st = plat_sync_dir(s.dir.c_str());
    return st;
}

int setaside_discard(SetAside &s)
{
    if (s.file) {
        plat_close(s.file);
        s.file = nullptr;
    }
    if (s.path.empty())
        return PLAT_OK;
    int st = plat_remove(s.path.c_str());
    if (st == PLAT_OK || st == PLAT_ENOENT)
        s.path.clear();
    return st == PLAT_ENOENT ? PLAT_OK : st;
}

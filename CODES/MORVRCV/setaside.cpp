#include "setaside.h"

namespace {

int open_file(SetAside &s)
{
    int st = take_setaside_name(s.dir, &s.path);
    if (st != PLAT_OK)
        return st;
    char temp[64];
    st = temparea_create(*s.area, &s.file, temp, sizeof temp);
    if (st != PLAT_OK) {
        plat_remove(s.path.c_str());
        s.path.clear();
        return st;
    }
    s.temp = s.dir + temp;
    return PLAT_OK;
}

} // namespace

std::string dir_prefix_of(const char *path)
{
    std::string p(path);
    size_t cut = p.size();
    while (cut > 0 && !plat_is_sep(p[cut - 1]))
        --cut;
    return p.substr(0, cut);
}

void setaside_begin(SetAside &s, const char *packet_path, TempArea *area)
{
    s.dir = dir_prefix_of(packet_path);
    s.area = area;
    s.path.clear();
    s.file = nullptr;
    s.stretches = 0;
    s.bytes = 0;
}

int setaside_add(SetAside &s, PacketSource &src, int64_t pos, int64_t n)
{
    if (!s.file) {
        int st = open_file(s);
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
        st = plat_rename(s.temp.c_str(), s.path.c_str());
    if (st == PLAT_OK) {
        s.temp.clear();
        st = plat_sync_dir(s.dir.c_str());
    }
    return st;
}

int setaside_discard(SetAside &s)
{
    if (s.file) {
        plat_close(s.file);
        s.file = nullptr;
    }
    if (!s.temp.empty()) {
        plat_remove(s.temp.c_str());
        s.temp.clear();
    }
    if (s.path.empty())
        return PLAT_OK;
    int st = plat_remove(s.path.c_str());
    if (st == PLAT_OK || st == PLAT_ENOENT)
        s.path.clear();
    return st == PLAT_ENOENT ? PLAT_OK : st;
}

#include "setaside_name.h"

#include <cstdio>

#include "platform.h"

int take_setaside_name(const std::string &dir, std::string *path)
{
    for (int n = 1; n <= 9999; ++n) {
        char name[16];
        std::snprintf(name, sizeof name, "morv%04d.bad", n);
        std::string candidate = dir + name;
        PlatFile *empty;
        int st = plat_create_new(candidate.c_str(), &empty);
        if (st == PLAT_EEXIST)
            continue;
        if (st != PLAT_OK)
            return st;
        st = plat_close(empty);
        if (st != PLAT_OK) {
            plat_remove(candidate.c_str());
            return st;
        }
        *path = candidate;
        return PLAT_OK;
    }
    return PLAT_EEXIST;
}

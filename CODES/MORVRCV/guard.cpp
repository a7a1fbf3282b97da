#include "guard.h"

#include "dosname.h"
#include "setaside.h"

namespace {

const char *const MAIN_DIR_FILES[] = {"morvsnd.cfg", "alias.net", "morvsnd.log", "morvrcv.log"};

Guard::Place place_of(const char *dir_prefix)
{
    Guard::Place p;
    p.known = plat_identity(dir_prefix[0] ? dir_prefix : ".", &p.id) != 0;
    return p;
}

bool same_place(const Guard::Place &a, const Guard::Place &b)
{
    return a.known && b.known && plat_same_identity(a.id, b.id);
}

} // namespace

const char *refusal_text(Refusal r)
{
    switch (r) {
    case Refusal::None:
        return "may be taken";
    case Refusal::NamesNoFile:
        return "the name names no file";
    case Refusal::OwnFile:
        return "it is one of this system's own files";
    case Refusal::Directory:
        return "a directory has that name";
    case Refusal::ReadOnly:
        return "a read-only file has that name";
    case Refusal::NotOrdinary:
        return "something that is not an ordinary file has that name";
    }
    return "refused";
}

void guard_begin(Guard &g, const char *inbound_prefix, const char *packet_path)
{
    g.inbound = place_of(inbound_prefix);
    g.main_dir = place_of("");
    std::string dir = dir_prefix_of(packet_path);
    g.packet_dir = place_of(dir.c_str());
    g.packet_name = std::string(packet_path).substr(dir.size());
    g.own_files.clear();
    PlatIdentity id;
    for (const char *name : MAIN_DIR_FILES)
        if (plat_identity(name, &id))
            g.own_files.push_back(id);
    if (plat_identity(packet_path, &id))
        g.own_files.push_back(id);
}

int guard_check(const Guard &g, const char *bare, const char *path, Refusal *refusal)
{
    *refusal = Refusal::None;
    if (same_place(g.inbound, g.main_dir))
        for (const char *name : MAIN_DIR_FILES)
            if (dos_same_name(bare, name))
                *refusal = Refusal::OwnFile;
    if (same_place(g.inbound, g.packet_dir) &&
        (dos_same_name(bare, g.packet_name.c_str()) || dos_match(SETASIDE_PATTERN, bare)))
        *refusal = Refusal::OwnFile;
    if (*refusal != Refusal::None)
        return PLAT_OK;

    PlatKind kind;
    bool read_only = false;
    int st = plat_kind(path, &kind, &read_only);
    if (st == PLAT_ENOENT)
        return PLAT_OK;
    if (st != PLAT_OK)
        return st;
    switch (kind) {
    case PK_DIRECTORY:
        *refusal = Refusal::Directory;
        break;
    case PK_LINK:
    case PK_OTHER:
        *refusal = Refusal::NotOrdinary;
        break;
    case PK_FILE:
        if (read_only) {
            *refusal = Refusal::ReadOnly;
            break;
        }
        // Another name of one of the system's files (a hard link).
        PlatIdentity id;
        if (plat_identity(path, &id))
            for (const PlatIdentity &own : g.own_files)
                if (plat_same_identity(id, own))
                    *refusal = Refusal::OwnFile;
        break;
    }
    return PLAT_OK;
}

#include "MORVRCV/guard.h"

#include "common/setaside_name.h"
#include "dos/names.h"

namespace {

const char *const MAIN_DIR_FILES[] = {"morvsnd.cfg", "alias.net", "morvsnd.log", "morvrcv.log"};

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

Guard::Place Guard::place_of(const std::string &dir_prefix)
{
    Place p;
    p.known = fs_.identity(dir_prefix.empty() ? "." : dir_prefix, &p.id).ok();
    return p;
}

Guard::Guard(dos::Fs &fs, const std::string &inbound_prefix, const std::string &packet_path)
    : fs_(fs)
{
    inbound_ = place_of(inbound_prefix);
    main_dir_ = place_of("");
    std::string dir = dos::Fs::dir_prefix_of(packet_path);
    packet_dir_ = place_of(dir);
    packet_name_ = packet_path.substr(dir.size());
    host::Identity id;
    for (const char *name : MAIN_DIR_FILES)
        if (fs_.identity(name, &id).ok())
            own_files_.push_back(id);
    if (fs_.identity(packet_path, &id).ok())
        own_files_.push_back(id);
}

host::Status Guard::check(const char *bare, const std::string &path, Refusal *refusal)
{
    *refusal = Refusal::None;
    if (same(inbound_, main_dir_))
        for (const char *name : MAIN_DIR_FILES)
            if (dos::same_name(bare, name))
                *refusal = Refusal::OwnFile;
    if (same(inbound_, packet_dir_) &&
        (dos::same_name(bare, packet_name_.c_str()) || dos::match(SETASIDE_PATTERN, bare)))
        *refusal = Refusal::OwnFile;
    if (*refusal != Refusal::None)
        return host::Status{};

    host::Kind kind;
    bool read_only = false;
    host::Status st = fs_.kind(path, &kind, &read_only);
    if (st.not_found())
        return host::Status{};
    if (!st.ok())
        return st;
    switch (kind) {
    case host::Kind::Directory:
        *refusal = Refusal::Directory;
        break;
    case host::Kind::Link:
    case host::Kind::Other:
        *refusal = Refusal::NotOrdinary;
        break;
    case host::Kind::File:
        if (read_only) {
            *refusal = Refusal::ReadOnly;
            break;
        }
        // Another name of one of the system's files (a hard link).
        host::Identity id;
        if (fs_.identity(path, &id).ok())
            for (const host::Identity &own : own_files_)
                if (id == own)
                    *refusal = Refusal::OwnFile;
        break;
    }
    return host::Status{};
}

#include "common/message_header.h"

#include <cstring>
#include <memory>

#include "dos/file.h"
#include "dos/names.h"

host::Status read_message_header(dos::Fs &fs, const std::string &path, HeaderRead *out,
                                 const dos::Stamp *listed)
{
    *out = HeaderRead{};
    std::unique_ptr<dos::File> f;
    host::Status s = fs.open(path, dos::Mode::ReadBin, &f);
    out->opened = s.ok();
    if (!s.ok())
        return s;
    unsigned char raw[FIDOMSG_SIZE] = {0};
    s = f->read(raw, sizeof raw, &out->got);
    // The version read: a header that differs from it later is another
    // request, which the run must not delete.
    if (s.ok() && !listed)
        s = f->stamp(&out->stamp);
    if (s.ok() && listed)
        out->stamp = *listed;
    if (s.ok())
        decode_fidomsg(raw, &out->header);
    return s; // only read: the file's close changes nothing
}

bool whole_header(const fidomsg &m, size_t got)
{
    return got == FIDOMSG_SIZE && std::memchr(m.subject, '\0', sizeof m.subject) != nullptr;
}

Named look_up_subject(dos::Fs &fs, const char *subject, Subject *out, host::Status *error)
{
    out->path = dos::opened_path(subject);
    out->bare = dos::bare_name(out->path.c_str());
    *error = host::Status{};
    if (fs.unresolvable_drive(out->path))
        return Named::NoDrive;
    // A host could take such a name for a device, or answer an error.
    if (dos::path_names_no_file(out->path.c_str()))
        return Named::NoFile;
    dos::Found found;
    host::Status st = fs.stat(out->path, dos::Accept::VisibleFile, dos::Links::Follow, &found);
    if (st.not_found())
        return Named::Missing;
    if (!st.ok()) {
        *error = st;
        return Named::Failed;
    }
    out->file = std::move(found.entry);
    return Named::File;
}

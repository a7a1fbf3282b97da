// The stored-message header file (*.msg) that the game queues a file with.
#include "MORVSND/morvsnd.h"

#include <cstring>

#include "dos/file.h"
#include "dos/names.h"

host::Status read_message_header(dos::Fs &fs, const std::string &path, HeaderRead *out)
{
    *out = HeaderRead{};
    dos::File *f;
    host::Status s = fs.open(path, dos::Mode::ReadBin, &f);
    out->opened = s.ok();
    if (!s.ok())
        return s;
    unsigned char raw[FIDOMSG_SIZE] = {0};
    s = f->read(raw, sizeof raw, &out->got);
    // The version read: a header that differs from it later is another
    // request, which the run must not delete.
    if (s.ok())
        s = f->stamp(&out->stamp);
    (void)dos::File::close(f); // only read: its close changes nothing
    if (s.ok())
        decode_fidomsg(raw, out->header);
    return s;
}

host::Status read_header_file(dos::Fs &fs, const std::string &path, fidomsg &m, size_t *got,
                              dos::Stamp *stamp, bool *opened)
{
    HeaderRead read;
    host::Status s = read_message_header(fs, path, &read);
    *opened = read.opened;
    *got = read.got;
    if (s.ok()) {
        m = read.header;
        *stamp = read.stamp;
    }
    return s;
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
    host::Status st = fs.find_any(out->path, &out->file);
    if (st.not_found())
        return Named::Missing;
    if (!st.ok()) {
        *error = st;
        return Named::Failed;
    }
    return Named::File;
}

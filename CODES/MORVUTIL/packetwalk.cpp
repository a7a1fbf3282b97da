/*
 * Opens a packet file, runs the shared framing walk over it and hands each step to the caller as a
 * Stretch.
 */
#include "MORVUTIL/packetwalk.h"

#include <cstring>
#include <memory>

#include "common/logtext.h"
#include "dos/file.h"

host::Status walk_packets(dos::Fs &fs, const std::string &path, PacketFileSurvey *survey,
                          const std::function<host::Status(const Stretch &, dos::File &)> &each)
{
    std::unique_ptr<dos::File> file; // read only: closed by its handle
    host::Status st = fs.open(path, dos::Mode::ReadBin, &file);
    if (!st.ok())
        return st;
    int64_t size = 0;
    st = file->size(&size);
    *survey = PacketFileSurvey{};
    // Set before the walk because callbacks may read it.
    survey->size = size;
    if (!st.ok())
        return st;
    FileSource src(file.get(), size);
    host::Status walked = walk_packet_file(src, 0, &survey->found, [&](const Step &step) {
        Stretch s;
        s.pos = step.pos;
        s.frame = step.frame;
        s.sound = step.packet;
        s.length = step.end - step.pos;
        // Points to a local, so a Stretch must not be used after walk_packets returns.
        s.src = &src;
        st = each(s, *file);
        return st.ok();
    });
    // A failed callback stops the walk, and its status is returned in place of the walk's own.
    return st.ok() ? walked : st;
}

std::string shown_name(const morvpkt &record)
{
    return log_safe(record.fn, strnlen(record.fn, sizeof record.fn));
}

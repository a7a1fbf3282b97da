#include "MORVUTIL/packetwalk.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/logtext.h"
#include "dos/file.h"

host::Status walk_packets(dos::Fs &fs, const std::string &path, Walk *walk,
                          const std::function<host::Status(const Stretch &, dos::File &)> &each)
{
    dos::File *f = nullptr;
    host::Status st = fs.open(path, dos::Mode::ReadBin, &f);
    if (!st.ok())
        return st;
    int64_t size = 0;
    st = f->size(&size);
    *walk = Walk{};
    walk->size = size;
    FileSource src(f, size);
    PacketWalker walker(src);
    Step step;
    while (st.ok() && walker.next(&step)) {
        Stretch s;
        s.pos = step.pos;
        s.frame = step.frame;
        s.sound = step.packet;
        s.length = step.end - step.pos;
        s.src = &src;
        if (s.sound) {
            ++walk->packets;
            walk->by_size += s.frame.by_size ? 1 : 0;
        } else {
            ++walk->damaged;
        }
        if (walk->first_damage < 0 && (!s.sound || s.frame.by_size))
            walk->first_damage = step.pos;
        st = each(s, *f);
    }
    if (st.ok())
        st = walker.error();
    dos::File::close(f);
    return st;
}

std::string damage_text(const Frame &f, int64_t size)
{
    char text[120];
    switch (f.state) {
    case FrameState::NoHeader:
        std::snprintf(text, sizeof text, "the file ends inside a packet header (%" PRId64 " of 24 bytes)",
                      size - f.pos);
        break;
    case FrameState::NoRecord:
        std::snprintf(text, sizeof text, "the file ends inside a file record (%" PRId64 " of 73 bytes)",
                      size - f.pos);
        break;
    case FrameState::Inconsistent:
        std::snprintf(text, sizeof text, "size %" PRId32 " does not match length %" PRIu32,
                      f.record.size, f.wwiv.length);
        break;
    case FrameState::CutShort:
        std::snprintf(text, sizeof text, "cut short: %" PRId64 " of %" PRId32 " payload bytes missing",
                      f.end - size, f.record.size);
        break;
    case FrameState::Unlinked:
        std::snprintf(text, sizeof text, "not followed by a packet or the end of the file");
        break;
    case FrameState::Sound:
    case FrameState::ReadError:
        text[0] = '\0';
        break;
    }
    return text;
}

std::string shown_name(const morvpkt &record)
{
    return log_safe(record.fn, strnlen(record.fn, sizeof record.fn));
}


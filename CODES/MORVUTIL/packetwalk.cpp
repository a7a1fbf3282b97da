#include "MORVUTIL/packetwalk.h"

#include <cinttypes>
#include <cstdio>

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
    int64_t pos = 0;
    while (st.ok() && pos < size) {
        Stretch s;
        s.pos = pos;
        s.frame = inspect_frame(src, pos);
        if (s.frame.state == FrameState::ReadError) {
            st = s.frame.error;
            break;
        }
        if (s.frame.state == FrameState::Sound) {
            s.sound = true;
            s.length = s.frame.end - pos;
            ++walk->packets;
        } else {
            int64_t next = resync(src, pos + 1, &st);
            if (next < 0)
                break;
            s.length = next - pos;
            ++walk->damaged;
            if (walk->first_damage < 0)
                walk->first_damage = pos;
        }
        st = each(s, *f);
        pos += s.length;
    }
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

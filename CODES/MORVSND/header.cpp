// The stored-message header file (*.msg) that the game queues a file with:
// its record, how it is read, and the file its subject names.
#include "morvsnd.h"

#include <cstring>

void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg &m)
{
    std::memcpy(m.fromUserName, in, 36);
    std::memcpy(m.toUserName, in + 36, 36);
    std::memcpy(m.subject, in + 72, 72);
    std::memcpy(m.dateTime, in + 144, 20);
    int16_t *numbers[] = {&m.timesRead, &m.destNode, &m.orgNode,   &m.cost,     &m.orgNet,
                          &m.destNet,   &m.destZone, &m.orgZone,   &m.destPoint, &m.orgPoint,
                          &m.replyTo,   &m.Attribute, &m.nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        const unsigned char *p = in + 164 + 2 * i;
        *numbers[i] = static_cast<int16_t>(static_cast<uint16_t>(p[0] | (p[1] << 8)));
    }
}

void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE])
{
    std::memcpy(out, m.fromUserName, 36);
    std::memcpy(out + 36, m.toUserName, 36);
    std::memcpy(out + 72, m.subject, 72);
    std::memcpy(out + 144, m.dateTime, 20);
    const int16_t numbers[] = {m.timesRead, m.destNode,  m.orgNode,   m.cost,     m.orgNet,
                               m.destNet,   m.destZone,  m.orgZone,   m.destPoint, m.orgPoint,
                               m.replyTo,   m.Attribute, m.nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i) {
        uint16_t v = static_cast<uint16_t>(numbers[i]);
        out[164 + 2 * i] = static_cast<unsigned char>(v & 0xFF);
        out[165 + 2 * i] = static_cast<unsigned char>(v >> 8);
    }
}

int read_header_file(const char *path, fidomsg &m, long *got, PlatStamp *stamp)
{
    *got = 0;
    PlatFile *f;
    if (plat_open(path, PM_READ_BIN, &f) != PLAT_OK)
        return HEADER_NOT_OPENED;
    unsigned char raw[FIDOMSG_SIZE] = {0};
    long n = plat_read(f, raw, sizeof raw);
    int error = n < 0 ? static_cast<int>(n) : plat_error(f);
    // The version read: a header that differs from it later is another
    // request, which the run must not delete.
    if (error == PLAT_OK)
        error = plat_stamp_open(f, stamp);
    plat_close(f);
    if (error != PLAT_OK)
        return error;
    decode_fidomsg(raw, m);
    *got = n;
    return PLAT_OK;
}

bool whole_header(const fidomsg &m, long got)
{
    return got == FIDOMSG_SIZE && std::memchr(m.subject, '\0', sizeof m.subject) != nullptr;
}

const char *subject_bare_name(const char *subject)
{
    const char *bare = subject;
    for (const char *p = subject; *p; ++p)
        if (*p == '/' || *p == '\\' || *p == ':')
            bare = p + 1;
    return bare;
}

std::string folded_name(const char *name)
{
    std::string out(name);
    for (char &c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

/*
 * Packs and unpacks the two packet records byte by byte, reads morvsnd.cfg for both programs and
 * formats the run banners. The encode and decode functions put each field at a fixed offset, so
 * the bytes in a file do not depend on the host's byte order. Both configuration reads take their
 * lines through cfg_read_checked_line and pass each accepted value to cfg_as_dir_prefix. A line's
 * position gives it its meaning, so lines must be read in order, and read errors are asked for
 * once, after the last read and before the close.
 */
#include "morvnet.h"

#include "dosname.h"

#include <cstdio>
#include <cstring>

namespace {

void put16(unsigned char *p, uint16_t v)
{
    // Low byte first: 0x1234 is stored as 34 12.
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char *p, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>((v >> (8 * i)) & 0xFF);
}

uint16_t get16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

uint32_t get32(const unsigned char *p)
{
    // Each byte is widened to 32 unsigned bits before its shift; a byte of 0x80 or more shifted by
    // 24 would not fit a signed int.
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

} // namespace

// The offsets are running sums of the field sizes: seven 16-bit fields fill bytes 0 to 13, the two
// 32-bit ones start at 14 and 18, and method takes the last two bytes at 22.
void encode_net_header(const net_header_rec &h, unsigned char out[NET_HEADER_SIZE])
{
    put16(out + 0, h.tosys);
    put16(out + 2, h.touser);
    put16(out + 4, h.fromsys);
    put16(out + 6, h.fromuser);
    put16(out + 8, h.main_type);
    put16(out + 10, h.minor_type);
    put16(out + 12, h.list_len);
    put32(out + 14, h.daten);
    put32(out + 18, h.length);
    put16(out + 22, h.method);
}

void decode_net_header(const unsigned char in[NET_HEADER_SIZE], net_header_rec &h)
{
    h.tosys = get16(in + 0);
    h.touser = get16(in + 2);
    h.fromsys = get16(in + 4);
    h.fromuser = get16(in + 6);
    h.main_type = get16(in + 8);
    h.minor_type = get16(in + 10);
    h.list_len = get16(in + 12);
    h.daten = get32(in + 14);
    h.length = get32(in + 18);
    h.method = get16(in + 22);
}

void encode_morvpkt(const morvpkt &p, unsigned char out[MORVPKT_SIZE])
{
    std::memcpy(out, p.fn, sizeof p.fn);
    // The cast keeps the bit pattern: a size of -1 is written as FF FF FF FF, and decode_morvpkt
    // turns it back into -1.
    put32(out + 13, static_cast<uint32_t>(p.size));
    std::memcpy(out + 17, p.resbyte, sizeof p.resbyte);
}

// Takes the fields as they come: fn may lack its NUL and size may be negative, so a caller has to
// bound both before using them.
void decode_morvpkt(const unsigned char in[MORVPKT_SIZE], morvpkt &p)
{
    std::memcpy(p.fn, in, sizeof p.fn);
    p.size = static_cast<int32_t>(get32(in + 13));
    std::memcpy(p.resbyte, in + 17, sizeof p.resbyte);
}

int cfg_read_line(PlatFile *f, char store[DIR_FIELD], int *raw_len)
{
    char line[CFG_LINE];
    if (!plat_gets(f, line, sizeof line))
        return 0;
    size_t len = std::strlen(line);
    if (raw_len)
        *raw_len = static_cast<int>(len);
    if (len > 0 && line[len - 1] == '\n')
        line[--len] = '\0';
    std::memcpy(store, line, len + 1);
    return 1;
}

void cfg_as_dir_prefix(char value[DIR_FIELD])
{
    size_t len = std::strlen(value);
    // The separator and the NUL both need room. A line read from the file has at most 59
    // characters, so it fits in the 80 of the field.
    if (len > 0 && !plat_is_sep(value[len - 1]) && len + 1 < DIR_FIELD) {
        value[len] = PLAT_SEP;
        value[len + 1] = '\0';
    }
}

int cfg_comment_line(const char *value)
{
    return value[0] == '#' || value[0] == ';';
}

int unresolvable_drive(const char *path)
{
    return dos_drive_prefix(path) && !plat_has_drives();
}

int cfg_read_checked_line(PlatFile *f, int number, char store[DIR_FIELD], int *raw_len,
                          char why[CFG_WHY])
{
    // Read whole, up to its line end, to know its length; what a line that
    // may be meant leaves in `store` is what one read of cfg_read_line gives.
    char piece[CFG_LINE];
    int kept = 0, length = 0;
    bool line_end = false;
    char c;
    // A failed read ends this loop just as the end of the file does; callers tell the two apart
    // with plat_error.
    while (plat_read(f, &c, 1) == 1) {
        if (c == '\n') {
            line_end = true;
            break;
        }
        ++length;
        // Characters past the 59th are counted but not kept, so the length in the message is the
        // true one while piece keeps room for its NUL.
        if (kept < CFG_LINE - 1)
            piece[kept++] = c;
    }
    if (length == 0 && !line_end)
        return 0;
    // 58 characters with a line end, or 59 without one, both come to the 59 that a single read can
    // give.
    if (length > CFG_LINE_MAX + (line_end ? 0 : 1)) {
        if (raw_len) // a first piece that fills the read
            *raw_len = CFG_LINE - 1;
        std::snprintf(why, CFG_WHY, "line %d holds %d characters; a line holds at most %d",
                      number, length, CFG_LINE_MAX);
        return CFG_REFUSED;
    }
    if (line_end)
        piece[kept++] = '\n';
    piece[kept] = '\0';
    size_t len = std::strlen(piece);
    if (raw_len)
        *raw_len = static_cast<int>(len);
    if (len > 0 && piece[len - 1] == '\n')
        piece[--len] = '\0';
    std::memcpy(store, piece, len + 1);
    if (cfg_comment_line(store)) {
        std::snprintf(why, CFG_WHY, "line %d begins with '%c'; morvsnd.cfg holds no comments",
                      number, store[0]);
        return CFG_REFUSED;
    }
    if (unresolvable_drive(store)) {
        std::snprintf(why, CFG_WHY, "line %d names the drive %c:, which this host does not have",
                      number, store[0]);
        return CFG_REFUSED;
    }
    return 1;
}

int read_sender_config(char MORVPATH[DIR_FIELD], char NETPATH[NET_COUNT][DIR_FIELD],
                       PlatFile *log, char inbound[DIR_FIELD], char why[CFG_WHY])
{
    PlatFile *cfg;
    inbound[0] = '\0';
    why[0] = '\0';
    if (plat_open(MORV_CONFIG_FILE, PM_READ_TEXT, &cfg) != PLAT_OK)
        return CFG_NOT_OPENED;
    // A file that cannot be read is not one that ends early: taking it for
    // one would leave networks undefined, or find line 2 missing.
    auto done = [&](int result) {
        // Must be asked while the file is still open. An error outranks every other result, a
        // refusal included.
        int error = plat_error(cfg);
        plat_close(cfg);
        if (error != PLAT_OK)
            result = CFG_NOT_OPENED;
        if (result != CFG_READ)
            MORVPATH[0] = '\0';
        return result;
    };
    int line1 = cfg_read_checked_line(cfg, 1, inbound, nullptr, why);
    if (line1 == CFG_REFUSED)
        return done(CFG_REFUSED);
    cfg_as_dir_prefix(inbound);
    int raw_len = 0;
    int line2 = line1 == 1 ? cfg_read_checked_line(cfg, 2, MORVPATH, &raw_len, why) : 0;
    // raw_len counts the line end: an empty line gives 1, while "a" with its line end gives 2 and
    // passes.
    if (line2 == 0 || raw_len < 2)
        return done(CFG_LINE2_INVALID);
    if (line2 == CFG_REFUSED)
        return done(CFG_REFUSED);
    cfg_as_dir_prefix(MORVPATH);
    int n = 0;
    for (; n < NET_COUNT; ++n) {
        int got = cfg_read_checked_line(cfg, n + 3, NETPATH[n], nullptr, why);
        if (got == CFG_REFUSED)
            return done(CFG_REFUSED);
        if (got == 0)
            break;
        cfg_as_dir_prefix(NETPATH[n]);
    }
    char scratch[DIR_FIELD];
    // Read only to be reported, so the plain read will do; a longer line shows its first 59
    // characters.
    if (n == NET_COUNT && cfg_read_line(cfg, scratch, nullptr))
        plat_printf(log, "Network number exceeded - %s ignored.\n", scratch);
    return done(CFG_READ);
}

int read_receiver_config(char MORVPATH[DIR_FIELD], char why[CFG_WHY])
{
    PlatFile *cfg;
    if (plat_open(MORV_CONFIG_FILE, PM_READ_TEXT, &cfg) != PLAT_OK)
        return CFG_NOT_OPENED;
    // An empty file gives 0 here: MORVPATH then stays as the caller set it, and the result is
    // still CFG_READ.
    int line1 = cfg_read_checked_line(cfg, 1, MORVPATH, nullptr, why);
    if (line1 == 1)
        cfg_as_dir_prefix(MORVPATH);
    // A file that cannot be read is not one with an empty line 1: taking it
    // for one would unpack into the current directory.
    int error = plat_error(cfg);
    plat_close(cfg);
    if (error != PLAT_OK || line1 == CFG_REFUSED)
        MORVPATH[0] = '\0';
    if (error != PLAT_OK)
        return CFG_NOT_OPENED;
    return line1 == CFG_REFUSED ? CFG_REFUSED : CFG_READ;
}

void format_banner(char out[BANNER_FIELD], const char *format, int64_t t)
{
    static const char *const days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    PlatTime lt;
    plat_local_time(t, &lt);
    size_t n = 0;
    auto put = [&](const char *text) {
        // Stops one short of the field, so the closing NUL has room even when a replacement is cut
        // in the middle.
        for (; *text && n + 1 < BANNER_FIELD; ++text)
            out[n++] = *text;
    };
    for (const char *p = format; *p && n + 1 < BANNER_FIELD; ++p) {
        char piece[40];
        if (p[0] == '%' && p[1] == 'X') {
            std::snprintf(piece, sizeof piece, "%02d:%02d:%02d", lt.hour, lt.min, lt.sec);
            put(piece);
            ++p;
        } else if (p[0] == '%' && p[1] == 'x') {
            // Months count from 1: January gives (1 + 11) % 12 = 0 and December 23 % 12 = 11. The
            // remainders also keep an odd value from running past the tables.
            std::snprintf(piece, sizeof piece, "%s %s %d, %d", days[lt.wday % 7],
                          months[(lt.month + 11) % 12], lt.mday, lt.year);
            put(piece);
            ++p;
        } else {
            out[n++] = *p;
        }
    }
    out[n] = '\0';
}

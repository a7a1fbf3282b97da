#include "morvrcv.h"

#include <cctype>
#include <cstring>

#include "platform.h"

int get_net_info(int16_t num, net_networks_rec *rec)
{
    if (num < 0 || num > MAX_NETNUM)
        return 0;
    PlatFile *f;
    if (plat_open(NETWORKS_FILE, PM_READ_BIN, &f) != PLAT_OK)
        return 0;
    unsigned char raw[NET_RECORD_SIZE];
    long got = -1;
    if (plat_seek(f, static_cast<int64_t>(num) * NET_RECORD_SIZE) == PLAT_OK)
        got = plat_read(f, raw, sizeof raw);
    plat_close(f);
    if (got != NET_RECORD_SIZE)
        return 0;
    // Only the name is used; the rest is kept as it stands on disk.
    std::memcpy(rec, raw, sizeof raw);
    return 1;
}

int16_t parse_netnum(const char *arg)
{
    if (arg[0] == '\0')
        return 0;
    const char *p = arg + 1;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r'))
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + (*p - '0');
        if (value > MAX_NETNUM)
            return -1; // however many digits follow
    }
    if (negative && value != 0)
        return -1;
    return static_cast<int16_t>(value);
}

int bare_name_of(const char fn[13], char out[13])
{
    size_t len = 0;
    while (len < 12 && fn[len] != '\0')
        ++len;
    size_t start = 0;
    for (size_t i = 0; i < len; ++i)
        if (fn[i] == ':' || fn[i] == '\\' || fn[i] == '/')
            start = i + 1;
    size_t n = len - start;
    std::memcpy(out, fn + start, n);
    out[n] = '\0';
    // "." and "..", and every name beginning with a dot, are hidden names
    // no DOS file can have (and the inbound directory's own temporary files
    // live there); control characters cannot stand in a DOS name either.
    if (n == 0 || out[0] == '.')
        return 0;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = static_cast<unsigned char>(out[i]);
        if (c < 0x20 || c == 0x7F)
            return 0;
    }
    return 1;
}

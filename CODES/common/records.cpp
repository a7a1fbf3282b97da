/*
 * Turns the packet, message and network records between their in-memory structs and their fixed
 * byte layouts on disk. Each function works only on the caller's buffer, which must hold the whole
 * span it touches: nothing here checks a length or keeps state. The decoders accept whatever bytes
 * they get, so judging a packet falls to sender_header() and records_agree(), which read single
 * fields at the same offsets as the encoders write them.
 */
#include "common/records.h"

#include <cstring>

#include "common/le.h"

namespace {

// Where the fields that are read on their own lie.
enum {
    MAIN_TYPE_AT = 8,
    MINOR_TYPE_AT = 10,
    LIST_LEN_AT = 12,
    LENGTH_AT = 18,
    METHOD_AT = 22,
    SIZE_AT = 13 // in the file record
};

// 24 + 13 + 4 = 41: ties SIZE_AT to the 13 spelled out in the header's RECORDS_THROUGH_SIZE, so
// that neither can move alone.
static_assert(NET_HEADER_SIZE + SIZE_AT + 4 == RECORDS_THROUGH_SIZE, "size ends the known bytes");

} // namespace

void encode_net_header(const net_header_rec &h, unsigned char out[NET_HEADER_SIZE])
{
    le::put16(out + 0, h.tosys);
    le::put16(out + 2, h.touser);
    le::put16(out + 4, h.fromsys);
    le::put16(out + 6, h.fromuser);
    le::put16(out + MAIN_TYPE_AT, h.main_type);
    le::put16(out + MINOR_TYPE_AT, h.minor_type);
    le::put16(out + LIST_LEN_AT, h.list_len);
    // On disk this follows the seven words directly, at 14. In memory a compiler commonly aligns
    // it to 16, so the struct can't be copied out as one block.
    le::put32(out + 14, h.daten);
    le::put32(out + LENGTH_AT, h.length);
    le::put16(out + METHOD_AT, h.method);
}

void decode_net_header(const unsigned char in[NET_HEADER_SIZE], net_header_rec *h)
{
    h->tosys = le::get16(in + 0);
    h->touser = le::get16(in + 2);
    h->fromsys = le::get16(in + 4);
    h->fromuser = le::get16(in + 6);
    h->main_type = le::get16(in + MAIN_TYPE_AT);
    h->minor_type = le::get16(in + MINOR_TYPE_AT);
    h->list_len = le::get16(in + LIST_LEN_AT);
    h->daten = le::get32(in + 14);
    h->length = le::get32(in + LENGTH_AT);
    h->method = le::get16(in + METHOD_AT);
}

void encode_morvpkt(const morvpkt &p, unsigned char out[MORVPKT_SIZE])
{
    // All 13 bytes go out, those behind the NUL too, so the caller must have cleared them.
    std::memcpy(out, p.fn, sizeof p.fn);
    le::put32(out + SIZE_AT, static_cast<uint32_t>(p.size));
    std::memcpy(out + SIZE_AT + 4, p.resbyte, sizeof p.resbyte);
}

void decode_morvpkt(const unsigned char in[MORVPKT_SIZE], morvpkt *p)
{
    std::memcpy(p->fn, in, sizeof p->fn);
    p->size = static_cast<int32_t>(le::get32(in + SIZE_AT));
    std::memcpy(p->resbyte, in + SIZE_AT + 4, sizeof p->resbyte);
}

void decode_fidomsg(const unsigned char in[FIDOMSG_SIZE], fidomsg *m)
{
    // The four texts are copied at full width and no NUL is added: one that fills its field comes
    // out unterminated.
    std::memcpy(m->fromUserName, in, 36);
    std::memcpy(m->toUserName, in + 36, 36);
    std::memcpy(m->subject, in + 72, 72);
    std::memcpy(m->dateTime, in + 144, 20);
    // The order here is the order on disk, and must match the list in encode_fidomsg(): Attribute,
    // at index 11, lies at 164 + 22 = 186.
    int16_t *numbers[] = {&m->timesRead, &m->destNode,  &m->orgNode,  &m->cost,      &m->orgNet,
                          &m->destNet,   &m->destZone,  &m->orgZone,  &m->destPoint, &m->orgPoint,
                          &m->replyTo,   &m->Attribute, &m->nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        *numbers[i] = static_cast<int16_t>(le::get16(in + 164 + 2 * i));
}

void encode_fidomsg(const fidomsg &m, unsigned char out[FIDOMSG_SIZE])
{
    std::memcpy(out, m.fromUserName, 36);
    std::memcpy(out + 36, m.toUserName, 36);
    std::memcpy(out + 72, m.subject, 72);
    std::memcpy(out + 144, m.dateTime, 20);
    const int16_t numbers[] = {m.timesRead, m.destNode,  m.orgNode,  m.cost,      m.orgNet,
                               m.destNet,   m.destZone,  m.orgZone,  m.destPoint, m.orgPoint,
                               m.replyTo,   m.Attribute, m.nextReply};
    for (size_t i = 0; i < sizeof numbers / sizeof numbers[0]; ++i)
        le::put16(out + 164 + 2 * i, static_cast<uint16_t>(numbers[i]));
}

void decode_networks(const unsigned char in[NET_RECORD_SIZE], net_networks_rec *r)
{
    r->type = in[0];
    std::memcpy(r->name, in + 1, sizeof r->name);
    std::memcpy(r->dir, in + 17, sizeof r->dir);
    r->sysnum = le::get16(in + 86);
    r->con = le::get32(in + 88);
    r->ncn = le::get32(in + 92);
    r->num_con = static_cast<int16_t>(le::get16(in + 96));
    r->num_ncn = static_cast<int16_t>(le::get16(in + 98));
}

uint32_t header_length(const unsigned char *header)
{
    return le::get32(header + LENGTH_AT);
}

int32_t record_size(const unsigned char *records)
{
    // A stored value with its top bit set comes out negative, which records_agree() refuses.
    return static_cast<int32_t>(le::get32(records + NET_HEADER_SIZE + SIZE_AT));
}

bool sender_header(const unsigned char *h)
{
    return le::get16(h + MAIN_TYPE_AT) == MORV_MAIN_TYPE &&
           le::get16(h + MINOR_TYPE_AT) == MORV_MINOR_TYPE && le::get16(h + LIST_LEN_AT) == 0 &&
           le::get16(h + METHOD_AT) == 0;
}

bool records_agree(const unsigned char *records)
{
    int32_t size = record_size(records);
    // Compared in 64 bits, so a short length goes negative instead of wrapping: length 1049 agrees
    // with size 1000, while length 40 gives -9, which no accepted size equals.
    return size >= 0 && static_cast<int64_t>(size) ==
                            static_cast<int64_t>(header_length(records)) - MORVPKT_SIZE;
}

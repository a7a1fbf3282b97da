/*
 * Hashes each key twice and derives its probe positions from that pair. add() stores the first 512
 * pairs in few_, then moves to a bit table; may_hold() reads whichever form is in use. Bits are
 * never cleared, so an added key is always found.
 */
#include "MORVSND/bloomfilter.h"

uint64_t BloomFilter::hash(const std::string &key, uint64_t salt) const
{
    // FNV-1a over the seed, the salt and the key, then a final mix: the low
    // bits of plain FNV-1a are weak for short keys that differ at the end.
    uint64_t h = 0xcbf29ce484222325ULL ^ seed_ ^ (salt * 0x9e3779b97f4a7c15ULL);
    for (unsigned char c : key) {
        h ^= c;
        h *= 0x100000001b3ULL;
    }
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return h;
}

void BloomFilter::add(const std::string &key)
{
    if (all_)
        return;
    Hashes h = hashes(key);
    if (!words_ && few_.size() < FEW) {
        few_.push_back(h);
        return;
    }
    if (!words_) {
        words_.reset(static_cast<uint64_t *>(std::calloc(BITS / 64, sizeof(uint64_t))));
        if (!words_) {
            all_ = true;
            return;
        }
        // The 513th add arrives here: the stored pairs are enough to set the earlier keys' bits,
        // and the swap then frees their memory.
        for (const Hashes &held : few_)
            set_bits(held);
        std::vector<Hashes>().swap(few_);
    }
    set_bits(h);
}

bool BloomFilter::may_hold(const std::string &key) const
{
    if (all_)
        return true;
    Hashes h = hashes(key);
    if (!words_) {
        for (const Hashes &held : few_)
            if (held == h)
                return true;
        return false;
    }
    return bits_set(h);
}

void BloomFilter::set_bits(const Hashes &h)
{
    for (uint64_t i = 0; i < PROBES; ++i) {
        // The second hash is odd, so the three probes differ; position 130 falls in word 2, bit 2.
        uint64_t at = bit(h.first, h.second, i);
        words_.get()[at / 64] |= uint64_t(1) << (at % 64);
    }
}

bool BloomFilter::bits_set(const Hashes &h) const
{
    for (uint64_t i = 0; i < PROBES; ++i) {
        uint64_t at = bit(h.first, h.second, i);
        if (!(words_.get()[at / 64] & (uint64_t(1) << (at % 64))))
            return false;
    }
    return true;
}

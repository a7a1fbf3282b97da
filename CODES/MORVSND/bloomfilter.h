// A set in fixed memory that answers "perhaps held" or "surely not held":
// a Bloom filter of 2^23 bits (1 MiB, taken from the system only where
// bits are set). Its first FEW keys are kept as their hashes instead, so a
// small spool's sweep costs no 1 MiB table. With the keys of 100,000 headers it answers "perhaps" for
// about one key in a thousand that it does not hold; with a million, for
// more than one in four. The sweep spares every "perhaps", so an error costs
// only a file kept for a later run; the seed differs from run to run, so
// that run errs on other keys.
#ifndef MORV_MORVSND_BLOOMFILTER_H
#define MORV_MORVSND_BLOOMFILTER_H

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

class BloomFilter {
  public:
    explicit BloomFilter(uint64_t seed) : seed_(seed) {}
    void add(const std::string &key);
    bool may_hold(const std::string &key) const;

  private:
    enum : uint64_t { BITS = uint64_t(1) << 23, PROBES = 3, FEW = 512 };
    using Hashes = std::pair<uint64_t, uint64_t>;
    struct Free {
        void operator()(uint64_t *p) const { std::free(p); }
    };
    uint64_t hash(const std::string &key, uint64_t salt) const;
    Hashes hashes(const std::string &key) const { return {hash(key, 1), hash(key, 2) | 1}; }
    void set_bits(const Hashes &h);
    bool bits_set(const Hashes &h) const;
    // The bits of `key`: the i-th of its PROBES.
    uint64_t bit(uint64_t a, uint64_t b, uint64_t i) const { return (a + i * b) & (BITS - 1); }
    uint64_t seed_;
    std::vector<Hashes> few_;               // the keys until there are more than FEW
    std::unique_ptr<uint64_t, Free> words_; // calloc'd at the key after the FEW
    bool all_ = false;                      // no memory for the bits: every key is perhaps held
};

#endif

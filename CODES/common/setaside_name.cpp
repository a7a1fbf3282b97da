#include "common/setaside_name.h"

#include <cctype>
#include <memory>
#include <set>
#include <vector>

#include "common/numbers.h"
#include "dos/file.h"

namespace {

enum { DECIMAL_NAMES = 9999, NAME_DIGITS = 4, BASE = 36 };

// The names in the order they are taken: the decimal ones first, as
// earlier versions gave them, then those that hold a letter, in the order
// of base 36.
class Names {
  public:
    // The next name, or false past the last.
    bool next(std::string *name)
    {
        std::string digits;
        if (decimal_ < DECIMAL_NAMES) {
            digits = zero_padded(++decimal_, NAME_DIGITS);
        } else if (!next_lettered(&digits)) {
            return false;
        }
        *name = std::string("morv") + digits + ".bad";
        return true;
    }

  private:
    bool next_lettered(std::string *digits)
    {
        static const char SYMBOLS[] = "0123456789abcdefghijklmnopqrstuvwxyz";
        for (;;) {
            digits->assign(NAME_DIGITS, '0');
            long v = value_;
            bool letter = false;
            for (int i = NAME_DIGITS - 1; i >= 0; --i, v /= BASE) {
                (*digits)[i] = SYMBOLS[v % BASE];
                letter = letter || v % BASE >= 10;
            }
            if (v != 0)
                return false;
            ++value_;
            if (letter)
                return true;
        }
    }

    long decimal_ = 0;
    long value_ = 0;
};

std::string lower(std::string s)
{
    for (char &c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

} // namespace

host::Status take_setaside_name(dos::Fs &fs, const std::string &dir, std::string *path)
{
    // The names already taken are skipped without a try each; a listing
    // that fails leaves the tries to tell.
    std::vector<dos::Entry> entries;
    std::set<std::string> taken;
    if (fs.list(dir, SETASIDE_PATTERN, &entries).ok())
        for (const dos::Entry &e : entries)
            taken.insert(lower(e.name));
    Names names;
    for (std::string name; names.next(&name);) {
        if (taken.count(name))
            continue;
        std::string candidate = dos::Fs::concat(dir, name);
        std::unique_ptr<dos::File> empty;
        host::Status st = fs.create_new(candidate, &empty);
        if (st.error == host::Error::Exists)
            continue;
        if (!st.ok())
            return st;
        st = empty->close();
        if (!st.ok()) {
            (void)fs.remove(candidate); // best effort: an empty set-aside file holds nothing
            return st;
        }
        *path = candidate;
        return host::Status{};
    }
    return host::Status::of(host::Error::Exists);
}

host::Status setaside_usage(dos::Fs &fs, const std::string &dir, SetAsideUsage *usage)
{
    *usage = SetAsideUsage{};
    host::Status st = fs.each_entry(dir, SETASIDE_PATTERN, [usage](const dos::Entry &e) {
        ++usage->files;
        usage->bytes += e.size;
        return host::Status{};
    });
    return st.not_found() ? host::Status{} : st;
}

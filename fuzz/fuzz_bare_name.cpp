// The bare-name rule of the receiver over arbitrary 13-byte `fn` fields.
//
// `fn` and the result live in heap blocks of exactly 13 bytes, so that a read
// or write past either is caught by AddressSanitizer. The result is a name
// inside the inbound directory: it holds no '/', '\\' or ':', it is at most
// 12 bytes and NUL-terminated, and the rule refuses it (false) exactly when
// it names no file by fz::names_no_file (empty, a leading dot, a control
// character, a character or an end Windows refuses, a device's name). It is also the name
// a sysop works out by hand: `fn` up to its first NUL (12 bytes at most),
// after the last separator.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "MORVRCV/morvrcv.h"

namespace {

std::string expected_bare_name(const char *fn)
{
    size_t len = 0;
    while (len < 12 && fn[len] != '\0')
        ++len;
    size_t start = len;
    while (start > 0 && fn[start - 1] != '/' && fn[start - 1] != '\\' && fn[start - 1] != ':')
        --start;
    return std::string(fn + start, len - start);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::unique_ptr<char[]> fn(new char[13]);
    std::unique_ptr<char[]> out(new char[13]);
    std::memset(fn.get(), 0, 13);
    std::memcpy(fn.get(), data, size < 13 ? size : 13);
    std::memset(out.get(), 0x5A, 13); // no NUL to start with

    bool usable = bare_name_of(fn.get(), out.get());

    const char *end = static_cast<const char *>(std::memchr(out.get(), '\0', 13));
    fz::check(end != nullptr, "bare name not NUL-terminated within 13 bytes");
    std::string name(out.get(), static_cast<size_t>(end - out.get()));
    fz::check(name.size() <= 12, "bare name longer than 12 bytes");
    fz::check(name.find_first_of("/\\:") == std::string::npos, "bare name holds a separator");
    bool names_nothing = fz::names_no_file(name);
    fz::check(usable == !names_nothing, "bare-name result does not match the name");
    fz::check(name == expected_bare_name(fn.get()), "bare name differs from the rule");
    return 0;
}

// The bare-name rule of the receiver over arbitrary 13-byte `fn` fields.
//
// `fn` lives in a heap block of exactly 13 bytes, so that a read past it is
// caught by AddressSanitizer. The result is a name inside the inbound
// directory: it holds no '/', '\\' or ':', it is at most 12 bytes, and the
// rule refuses it (false) exactly when
// it names no file by fz::names_no_file (empty, a leading dot, a control
// character, a character or an end Windows refuses, a device's name). It is also the name
// a sysop works out by hand: `fn` up to its first NUL (12 bytes at most),
// after the last separator.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "common/packet.h"
#include "fuzz_support.h"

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
    std::unique_ptr<char[]> fn = std::make_unique<char[]>(13);
    std::memcpy(fn.get(), data, size < 13 ? size : 13);

    std::string name = "left over"; // the rule sets it either way
    bool usable = bare_carried_name(fn.get(), &name);

    fz::check(name.find('\0') == std::string::npos, "bare name holds a NUL");
    fz::check(name.size() <= 12, "bare name longer than 12 bytes");
    fz::check(name.find_first_of("/\\:") == std::string::npos, "bare name holds a separator");
    bool names_nothing = fz::names_no_file(name);
    fz::check(usable == !names_nothing, "bare-name result does not match the name");
    fz::check(name == expected_bare_name(fn.get()), "bare name differs from the rule");
    return 0;
}

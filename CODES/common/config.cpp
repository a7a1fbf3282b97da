#include "common/config.h"

#include <memory>

#include "common/logtext.h"
#include "dos/file.h"
#include "dos/names.h"

namespace {

enum { READ_PIECE = CFG_LINE_MAX + 1 }; // one read of 60 characters gives at most 59

// One line of the file, read whole.
struct Line {
    bool there = false;    // false: the file has ended
    bool line_end = false; // it ends with a line end
    std::string text;      // without its line end
};

Line read_line(dos::File *f)
{
    Line l;
    char c;
    size_t got = 0;
    while (f->read(&c, 1, &got).ok() && got == 1) {
        l.there = true;
        if (c == '\n') {
            l.line_end = true;
            break;
        }
        l.text += c;
    }
    return l;
}

// A value as a directory prefix: one without a separator at its end gets
// one, so that a name appended to it lands inside the directory.
std::string as_prefix(const dos::Fs &fs, std::string v)
{
    v = v.substr(0, v.find('\0'));
    if (!v.empty() && !dos::Fs::is_sep(v.back()))
        v += fs.sep();
    return v;
}

// Whether line `number` is longer than a line may be; *why says so.
bool too_long(const Line &l, int number, std::string *why)
{
    if (l.text.size() <= CFG_LINE_MAX + (l.line_end ? 0u : 1u))
        return false;
    *why = "line " + std::to_string(number) + " holds " + std::to_string(l.text.size()) +
           " characters; a line holds at most " + std::to_string(CFG_LINE_MAX);
    return true;
}

// Whether line `number` ends with a blank or a tab, which an editor leaves
// unseen and no directory name of the league's systems ends with; *why
// says which.
bool ends_with_blank(const std::string &v, int number, std::string *why)
{
    if (v.empty() || (v.back() != ' ' && v.back() != '\t'))
        return false;
    const char *blank = v.back() == ' ' ? "a blank" : "a tab";
    *why = "line " + std::to_string(number) + " ends with " + blank + ": \"" + log_safe(v.c_str()) +
           "\" (remove it)";
    return true;
}

// Whether line `number` may be meant; *why says why not.
bool may_be_meant(const dos::Fs &fs, const Line &l, int number, std::string *why)
{
    if (too_long(l, number, why))
        return false;
    std::string v = l.text.substr(0, l.text.find('\0'));
    if (ends_with_blank(v, number, why))
        return false;
    if (!v.empty() && (v[0] == '#' || v[0] == ';')) {
        *why = "line " + std::to_string(number) + " begins with '" + v.substr(0, 1) +
               "'; morvsnd.cfg holds no comments";
        return false;
    }
    if (fs.unresolvable_drive(v)) {
        *why = "line " + std::to_string(number) + " names the drive " + v.substr(0, 2) +
               ", which this host does not have";
        return false;
    }
    // A directory some system of the league cannot hold: the league's files
    // would go nowhere, or to a device.
    std::string none = dos::directory_naming_none(v);
    if (!none.empty()) {
        *why = "line " + std::to_string(number) + " holds " + log_safe(none.c_str()) +
               ", which names no directory";
        return false;
    }
    return true;
}

// Ends a read: a file that could not be read is not one that ended early,
// which would leave networks undefined or find line 2 missing. The file,
// only read, closes with its handle.
CfgRead done(const dos::File *f, CfgRead result, host::Status *error)
{
    *error = f->error();
    return error->ok() ? result : CfgRead::NotOpened;
}

using ConfigFile = std::unique_ptr<dos::File>;

// Opens the file and reads line 1, as both programs do: Read with *f open
// and *line1 read; otherwise the read's end.
CfgRead open_at_line1(dos::Fs &fs, ConfigFile *f, Line *line1, std::string *why,
                      host::Status *error)
{
    *error = fs.open(CONFIG_FILE, dos::Mode::ReadText, f);
    if (!error->ok())
        return CfgRead::NotOpened;
    *line1 = read_line(f->get());
    // The mark many editors put at the start of a UTF-8 file; no directory
    // name begins with it.
    if (line1->text.compare(0, 3, UTF8_BOM) == 0)
        line1->text.erase(0, 3);
    if (line1->there && !may_be_meant(fs, *line1, 1, why))
        return done(f->get(), CfgRead::Refused, error);
    return CfgRead::Read;
}

} // namespace

CfgRead read_sender_config(dos::Fs &fs, SenderConfig *out, std::string *why, host::Status *error)
{
    *out = SenderConfig{};
    ConfigFile file;
    Line line1;
    CfgRead opened = open_at_line1(fs, &file, &line1, why, error);
    dos::File *f = file.get();
    if (opened != CfgRead::Read)
        return opened;
    out->inbound = as_prefix(fs, line1.text);
    Line line2 = line1.there ? read_line(f) : Line{};
    // A line too long is refused whatever it holds: read in pieces, it would
    // move every later line into another role.
    if (line2.there && too_long(line2, 2, why))
        return done(f, CfgRead::Refused, error);
    // Nothing but its line end, or a single character at the file's end (as
    // text: a NUL ends it).
    size_t nul = line2.text.find('\0');
    size_t raw = nul != std::string::npos ? nul : line2.text.size() + (line2.line_end ? 1 : 0);
    if (!line2.there || raw < 2) {
        bool one = line2.there && !line2.text.empty() && line2.text[0] != '\0';
        *why = std::string("line 2 (the spool directory) ") + (!line2.there ? "is missing"
                                                               : one        ? "holds one character"
                                                                            : "is empty");
        return done(f, CfgRead::Line2Invalid, error);
    }
    if (!may_be_meant(fs, line2, 2, why))
        return done(f, CfgRead::Refused, error);
    out->spool = as_prefix(fs, line2.text);
    int n = 0;
    for (; n < NET_COUNT; ++n) {
        Line l = read_line(f);
        if (!l.there)
            break;
        if (!may_be_meant(fs, l, n + 3, why))
            return done(f, CfgRead::Refused, error);
        out->nets[n] = as_prefix(fs, l.text);
    }
    if (n == NET_COUNT) {
        // The 13th line as one read takes it: 59 characters at most.
        Line extra = read_line(f);
        out->extra = extra.there;
        std::string piece = extra.text.substr(0, READ_PIECE);
        out->extra_text = piece.substr(0, piece.find('\0'));
    }
    CfgRead r = done(f, CfgRead::Read, error);
    if (r != CfgRead::Read)
        *out = SenderConfig{};
    return r;
}

CfgRead read_receiver_config(dos::Fs &fs, std::string *inbound, std::string *why,
                             host::Status *error)
{
    inbound->clear();
    ConfigFile file;
    Line line1;
    CfgRead opened = open_at_line1(fs, &file, &line1, why, error);
    dos::File *f = file.get();
    if (opened != CfgRead::Read)
        return opened;
    CfgRead r = done(f, CfgRead::Read, error);
    if (r == CfgRead::Read)
        *inbound = as_prefix(fs, line1.text);
    return r;
}

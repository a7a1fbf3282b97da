// A host that hands every call to another, unchanged: the base of a test
// host that changes a few operations (fails them, counts them, watches
// them) and leaves the rest to the host beneath. A new call added to
// host::Host is forwarded here once, and every host built on this one
// passes it on without a line of its own.
//
// The files and listings it hands out are the inner host's own: a host
// built on it that wraps them overrides every call taking one.
#ifndef MORV_TESTS_HOST_WRAPPER_H
#define MORV_TESTS_HOST_WRAPPER_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/host.h"

namespace hw {

class HostWrapper : public host::Host {
  public:
    explicit HostWrapper(host::Host &inner) : inner_(inner) {}

    host::Host &inner() const { return inner_; }

    // ---- Files -------------------------------------------------------------
    host::Status open(const std::string &path, host::Open mode, host::File **out) override
    {
        return inner_.open(path, mode, out);
    }
    host::Status open_own(const std::string &path, host::Open mode, host::File **out) override
    {
        return inner_.open_own(path, mode, out);
    }
    host::Status read(host::File *f, void *buf, size_t n, size_t *got) override
    {
        return inner_.read(f, buf, n, got);
    }
    host::Status write(host::File *f, const void *buf, size_t n) override
    {
        return inner_.write(f, buf, n);
    }
    host::Status seek(host::File *f, int64_t offset) override { return inner_.seek(f, offset); }
    host::Status info(host::File *f, host::Info *out) override { return inner_.info(f, out); }
    host::Status truncate(host::File *f, int64_t length) override
    {
        return inner_.truncate(f, length);
    }
    host::Status sync(host::File *f) override { return inner_.sync(f); }
    host::Status lock(host::File *f) override { return inner_.lock(f); }
    host::Status unlock(host::File *f) override { return inner_.unlock(f); }
    host::Status close(host::File *f) override { return inner_.close(f); }
    host::Status set_hidden(host::File *f, bool hidden) override
    {
        return inner_.set_hidden(f, hidden);
    }
    host::Status copy(host::File *from, host::File *to, int64_t n, int64_t *copied, bool *read_side,
                      const host::CopyWatch *watch = nullptr) override
    {
        return inner_.copy(from, to, n, copied, read_side, watch);
    }
    host::Status write_at(host::File *f, int64_t offset, const void *buf, size_t n) override
    {
        return inner_.write_at(f, offset, buf, n);
    }

    host::Status create_unnamed(const std::string &dir, host::File **out) override
    {
        return inner_.create_unnamed(dir, out);
    }
    host::Status link_unnamed(host::File *f, const std::string &to) override
    {
        return inner_.link_unnamed(f, to);
    }

    // ---- Names -------------------------------------------------------------
    host::Status info(const std::string &path, bool follow, host::Info *out) override
    {
        return inner_.info(path, follow, out);
    }
    host::Status open_dir(const std::string &path, host::Dir **out) override
    {
        return inner_.open_dir(path, out);
    }
    host::Status next_name(host::Dir *d, std::string *name, bool *end) override
    {
        return inner_.next_name(d, name, end);
    }
    void close_dir(host::Dir *d) override { inner_.close_dir(d); }
    host::Status remove(const std::string &path) override { return inner_.remove(path); }
    host::Status rename(const std::string &from, const std::string &to) override
    {
        return inner_.rename(from, to);
    }
    host::Status rename_open(host::File *f, const std::string &from, const std::string &to) override
    {
        return inner_.rename_open(f, from, to);
    }
    host::Status sync_dir(const std::string &path) override { return inner_.sync_dir(path); }
    host::Status sync_all(const std::vector<std::string> &files,
                          const std::vector<std::string> &dirs) override
    {
        return inner_.sync_all(files, dirs);
    }

    host::Status sync_open(const std::vector<host::File *> &files) override
    {
        return inner_.sync_open(files);
    }

    // ---- Paths, process, clock ---------------------------------------------
    char separator() const override { return inner_.separator(); }
    bool has_drives() const override { return inner_.has_drives(); }
    bool names_ignore_case() const override { return inner_.names_ignore_case(); }
    long process_id() override { return inner_.process_id(); }
    void sleep_ms(int ms) override { inner_.sleep_ms(ms); }
    int64_t now() override { return inner_.now(); }
    void local_time(int64_t t, host::CalendarTime *out) override { inner_.local_time(t, out); }
    std::string describe(const host::Status &s) override { return inner_.describe(s); }

  private:
    host::Host &inner_;
};

} // namespace hw

#endif

/*
 * Gathers stretches of a packet file in a temporary file and renames it into place at the end. The
 * caller asks room() before each add(), since add() checks no cap itself, and ends with finish()
 * or discard(). path_ and temp_ tell discard() which names to remove.
 */
#include "MORVRCV/setaside.h"

#include "common/setaside_name.h"

host::Status SetAside::open_file()
{
    host::Status st = take_setaside_name(fs_, dir_, &path_);
    if (!st.ok())
        return st;
    std::string temp;
    st = area_.create(&file_, &temp);
    if (!st.ok()) {
        (void)fs_.remove(path_); // best effort: an empty set-aside file holds nothing
        path_.clear();
        return st;
    }
    temp_ = dos::Fs::concat(dir_, temp);
    return host::Status{};
}

host::Status SetAside::room(int64_t n, bool *fits)
{
    *fits = false;
    if (!counted_) {
        host::Status st = setaside_usage(fs_, dir_, &usage_);
        if (!st.ok())
            return st;
        counted_ = true;
    }
    bool name_free = file_ || usage_.files < SETASIDE_MAX_FILES;
    *fits = name_free && n <= SETASIDE_MAX_BYTES - usage_.bytes - added_;
    return host::Status{};
}

host::Status SetAside::add(PacketSource &src, int64_t pos, int64_t n)
{
    if (!file_) {
        host::Status st = open_file();
        if (!st.ok())
            return st;
    }
    dos::File::Copy c = src.copy_to(file_.get(), pos, n);
    if (!c.write_error.ok())
        return c.write_error;
    if (!c.read_error.ok())
        return c.read_error;
    ++stretches_;
    added_ += n;
    return host::Status{};
}

host::Status SetAside::finish()
{
    if (!file_)
        return host::Status{};
    // The bytes are synced before the rename, so the final name never refers to contents not yet
    // durable.
    host::Status st = file_->reveal();
    if (st.ok())
        st = file_->sync();
    host::Status closed = file_->close();
    file_.reset();
    if (st.ok())
        st = closed;
    if (st.ok())
        st = fs_.rename(temp_, path_);
    if (st.ok()) {
        temp_.clear();
        st = fs_.sync_dir(dir_);
    }
    return st;
}

host::Status SetAside::discard()
{
    file_.reset(); // discarded: its bytes are still in the packet file
    if (!temp_.empty()) {
        // Best effort: a hidden temporary file left is removed by the next
        // run's clean-up.
        (void)fs_.remove(temp_);
        temp_.clear();
    }
    if (path_.empty())
        return host::Status{};
    // A file already gone counts as removed; after another failure path_ stays set, so a second
    // call tries again.
    host::Status st = fs_.remove(path_);
    if (st.ok() || st.not_found())
        path_.clear();
    return st.not_found() ? host::Status{} : st;
}

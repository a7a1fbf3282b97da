#include "MORVRCV/delivery.h"

#include "dos/file.h"

Delivery::~Delivery()
{
    for (const Waiting &w : waiting_)
        if (!w.temp.empty())
            discard(w.temp); // an unnamed file goes with its handle
}

host::Status Delivery::create(std::unique_ptr<dos::File> *out, std::string *temp_name,
                              std::string *failed, bool *committed)
{
    *committed = false;
    temp_name->clear();
    if (!unnamed_)
        return area_.create(out, temp_name);
    // Marked before the batch can hold every file the host would open: a
    // taken name needs a temporary name, and the mark that keeps it.
    host::Status s = area_.mark();
    if (!s.ok())
        return s;
    s = fs_.create_unnamed(area_.dir(), out);
    if (!s.ok() && s.error != host::Error::Invalid && !waiting_.empty()) {
        // Perhaps the open files' limit, reached by the batch's own: it
        // goes first, and its files are closed.
        s = commit(failed);
        if (!s.ok()) {
            *committed = true;
            return s;
        }
        s = fs_.create_unnamed(area_.dir(), out);
    }
    if (s.error != host::Error::Invalid)
        return s;
    unnamed_ = false; // this host or file system makes none: hidden names
    return area_.create(out, temp_name);
}

void Delivery::discard(const std::string &temp_name)
{
    // Best effort: a hidden temporary file left is never delivered, and the
    // next run's clean-up removes it.
    (void)fs_.remove(dos::Fs::concat(area_.dir(), temp_name));
}

host::Status Delivery::add(const std::string &temp_name, const std::string &temp_host_path,
                           const std::string &final_path, std::string *failed)
{
    waiting_.push_back({temp_name, final_path, nullptr});
    durable_.file(temp_host_path);
    if (waiting_.size() < DELIVERY_BATCH)
        return host::Status{};
    return commit(failed);
}

host::Status Delivery::add_open(std::unique_ptr<dos::File> file, const std::string &final_path,
                                std::string *failed)
{
    waiting_.push_back({std::string(), final_path, std::move(file)});
    if (waiting_.size() < DELIVERY_BATCH)
        return host::Status{};
    return commit(failed);
}

// An unnamed file whose name is taken: linked under a temporary name of
// its own, then renamed over the file of that name.
host::Status Delivery::link_over(dos::File *f, const std::string &final_path)
{
    host::Status s = area_.mark();
    for (int attempt = 0; s.ok() && attempt < 1000; ++attempt) {
        std::string temp = area_.next_temp_name();
        std::string path = dos::Fs::concat(area_.dir(), temp);
        s = fs_.link_unnamed(f, path);
        if (s.error == host::Error::Exists) {
            s = host::Status{}; // taken: the next name
            continue;
        }
        if (s.ok())
            s = fs_.rename(path, final_path);
        if (!s.ok())
            discard(temp); // not delivered: its temporary name goes
        return s;
    }
    return s.ok() ? host::Status::of(host::Error::Exists) : s;
}

host::Status Delivery::name(Waiting &w)
{
    if (!w.temp.empty())
        return fs_.rename(dos::Fs::concat(area_.dir(), w.temp), w.final_path);
    host::Status s = fs_.link_unnamed(w.open.get(), w.final_path);
    if (s.error == host::Error::Exists)
        s = link_over(w.open.get(), w.final_path);
    // Its data is durable and its name made: a close loses nothing now.
    (void)w.open->close();
    w.open.reset();
    return s;
}

host::Status Delivery::commit(std::string *failed)
{
    failed->clear(); // stays so when a sync is what failed
    if (waiting_.empty())
        return host::Status{};
    std::vector<dos::File *> open;
    for (const Waiting &w : waiting_)
        if (w.open)
            open.push_back(w.open.get());
    host::Status s = durable_.commit(fs_);
    if (s.ok() && !open.empty())
        s = fs_.sync_open(open);
    fs_.check_dir_once(area_.dir()); // what others made meanwhile shows
    size_t i = 0;
    for (; s.ok() && i < waiting_.size(); ++i) {
        s = name(waiting_[i]);
        if (!s.ok()) {
            *failed = waiting_[i].final_path;
            break;
        }
        ++delivered_;
    }
    for (size_t j = i; j < waiting_.size(); ++j)
        if (!waiting_[j].temp.empty())
            discard(waiting_[j].temp); // an unnamed one goes with its handle
    waiting_.clear();
    fs_.check_dir_once(area_.dir()); // the times after the new names
    // The new names, and the removals of those that were replaced.
    Durable names;
    names.dir(area_.dir());
    if (s.ok())
        s = names.commit(fs_);
    durable_ = Durable();
    return s;
}

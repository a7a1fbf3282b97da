#include "MORVRCV/delivery.h"

#include "dos/file.h"

Delivery::~Delivery()
{
    for (const Waiting &w : waiting_)
        discard(w.temp);
}

host::Status Delivery::create(std::unique_ptr<dos::File> *out, std::string *temp_name)
{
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
    waiting_.push_back({temp_name, final_path});
    durable_.file(temp_host_path);
    if (waiting_.size() < DELIVERY_BATCH)
        return host::Status{};
    return commit(failed);
}

host::Status Delivery::commit(std::string *failed)
{
    failed->clear(); // stays so when a sync is what failed
    if (waiting_.empty())
        return host::Status{};
    host::Status s = durable_.commit(fs_);
    size_t i = 0;
    for (; s.ok() && i < waiting_.size(); ++i) {
        s = fs_.rename(dos::Fs::concat(area_.dir(), waiting_[i].temp), waiting_[i].final_path);
        if (!s.ok()) {
            *failed = waiting_[i].final_path;
            break;
        }
        ++delivered_;
    }
    for (size_t j = i; j < waiting_.size(); ++j)
        discard(waiting_[j].temp);
    waiting_.clear();
    // The new names, and the removals of those that were replaced.
    Durable names;
    names.dir(area_.dir());
    if (s.ok())
        s = names.commit(fs_);
    durable_ = Durable();
    return s;
}

// Atomic, batched delivery of carried files into the inbound directory.
//
// Each file is written where no name shows it, and takes its own name only
// once it is whole: where the host makes unnamed files, as one, held open
// until it is named (so that the directory gains one entry per file, and a
// stopped run leaves nothing of it); elsewhere under a hidden temporary
// name. Finished files wait in a batch; committing a batch makes their data
// durable (together, in one call to the host), names them in the order
// they arrived (a link where the name is free, else a rename over the file
// of that name, so a later file of the same name wins), and makes the new
// names durable, so thousands of files cost a handful of syncs.
#ifndef MORV_MORVRCV_DELIVERY_H
#define MORV_MORVRCV_DELIVERY_H

#include <memory>
#include <string>
#include <vector>

#include "MORVRCV/temparea.h"
#include "common/durable.h"
#include "dos/fs.h"

// Files a batch holds. Each batch costs a sync of its file system (which
// also writes what other programs have pending there), and each waiting
// file some memory. Measured over 10,000 files of 1 KiB and 1,000,000 of
// 16 bytes: batches of 512 took 0.70 s and 3.5 MB at most, of 1,024 0.64 s
// and 3.8 MB, of 2,048 0.60 s and 4.4 MB.
enum { DELIVERY_BATCH = 1024 };

class Delivery {
  public:
    // The inbound directory's scan is checked for other programs' changes
    // before and after each batch's names, not at every lookup.
    Delivery(dos::Fs &fs, TempArea &area) : fs_(fs), area_(area)
    {
        fs_.check_dir_once(area_.dir());
    }
    ~Delivery();

    // Creates the file for the next carried file: unnamed (*temp_name
    // empty), or a temporary file. Where the host would open no more files,
    // the batch is committed first; *committed then tells a failure of
    // that commit (see commit() for *failed) from one of the creation.
    host::Status create(std::unique_ptr<dos::File> *out, std::string *temp_name,
                        std::string *failed, bool *committed);
    // Queues a finished, closed temporary file (its name, and its host path
    // as its dos::File gave it) to become `final_path`; commits the batch
    // when it is full. ok, or the status of a failed commit (see commit()
    // for *failed).
    host::Status add(const std::string &temp_name, const std::string &temp_host_path,
                     const std::string &final_path, std::string *failed);
    // Queues a finished unnamed file, open, to become `final_path`, as add().
    host::Status add_open(std::unique_ptr<dos::File> file, const std::string &final_path,
                          std::string *failed);
    // Removes a temporary file that will not be delivered.
    void discard(const std::string &temp_name);
    // Syncs, renames and syncs again every queued file. On a failure the
    // files not yet renamed are discarded, and *failed names the file whose
    // rename failed, or is empty when a sync failed.
    host::Status commit(std::string *failed);
    // Files waiting in the batch, each held open where it is unnamed.
    size_t waiting() const { return waiting_.size(); }
    // Files renamed into place so far.
    int delivered() const { return delivered_; }

  private:
    struct Waiting {
        std::string temp, final_path;    // temp: empty for an unnamed file
        std::unique_ptr<dos::File> open; // the unnamed file
    };
    host::Status name(Waiting &w);
    host::Status link_over(dos::File *f, const std::string &final_path);

    dos::Fs &fs_;
    TempArea &area_;
    bool unnamed_ = true; // until the host says it makes no unnamed files
    std::vector<Waiting> waiting_;
    Durable durable_;
    int delivered_ = 0;
};

#endif

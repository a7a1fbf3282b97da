// Bytes of a packet file that can never be delivered — a damaged stretch,
// or a packet whose file may not take its name — are kept whole in a file
// of their own beside the packet file, so that the packet file can go and
// the next arrival starts a fresh one. One such file per run, under the
// first free name morvNNNN.bad (a name the network software neither takes
// nor writes), never over an earlier one. Its bytes are the stretches in
// the order of the packet file: whole packets among them can be given to
// the receiver again once their cause is mended.
//
// The name is taken (as an empty file) when the first stretch is set aside,
// so that the log can name it; the bytes go to a hidden temporary file
// that replaces the empty one only once it is whole and durable. A run that
// is stopped leaves at most an empty morvNNNN.bad (and a temporary file
// that the next run removes); its bytes are all still in the packet file.
//
// The set-aside files of a directory are held to SETASIDE_MAX_FILES files
// and SETASIDE_MAX_BYTES bytes, so that a remote system cannot fill the
// disk with what can never be delivered: a stretch beyond that is not kept
// (the receiver drops it, and says what it was).
#ifndef MORV_MORVRCV_SETASIDE_H
#define MORV_MORVRCV_SETASIDE_H

#include <cstdint>
#include <memory>
#include <string>

#include "MORVRCV/temparea.h"
#include "common/framing.h"
#include "common/setaside_name.h"

class SetAside {
  public:
    // The set-aside file lies in the directory of `packet_path`; its
    // temporary file is made in `area` (that directory's).
    SetAside(dos::Fs &fs, const std::string &packet_path, TempArea &area)
        : fs_(fs), dir_(dos::Fs::dir_prefix_of(packet_path)), area_(area)
    {
    }
    // An unfinished file closes with its handle: its bytes are still in
    // the packet file.
    ~SetAside() = default;

    // Whether `n` more bytes may be set aside within the caps; ok with
    // *fits, or the host's status when the set-aside files cannot be told.
    host::Status room(int64_t n, bool *fits);
    // Appends the `n` bytes at `pos` of `src`, making the file on first use.
    host::Status add(PacketSource &src, int64_t pos, int64_t n);
    // Makes the bytes durable under the file's name (ok when nothing was
    // set aside).
    host::Status finish();
    // Removes the file again, and its temporary file: the packet file that
    // holds its bytes is kept.
    host::Status discard();

    const std::string &path() const { return path_; }
    // Whether the file was made: an add() that failed before then may be
    // tried again.
    bool opened() const { return file_ != nullptr; }
    int stretches() const { return stretches_; }
    // What the directory's set-aside files held before this run's.
    const SetAsideUsage &usage() const { return usage_; }
    const std::string &dir() const { return dir_; }

  private:
    host::Status open_file();

    dos::Fs &fs_;
    std::string dir_;
    TempArea &area_;
    std::string path_;                // the file, once its name is taken
    std::string temp_;                // the temporary file that becomes it
    std::unique_ptr<dos::File> file_; // open on `temp_`
    int stretches_ = 0;
    int64_t added_ = 0;    // bytes set aside by this run
    bool counted_ = false; // usage_ is known
    SetAsideUsage usage_;
};

#endif

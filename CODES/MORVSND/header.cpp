// The message header read in the form the sweep still calls.
#include "MORVSND/morvsnd.h"

host::Status read_header_file(dos::Fs &fs, const std::string &path, fidomsg &m, size_t *got,
                              dos::Stamp *stamp, bool *opened)
{
    HeaderRead read;
    host::Status s = read_message_header(fs, path, &read);
    *opened = read.opened;
    *got = read.got;
    if (s.ok()) {
        m = read.header;
        *stamp = read.stamp;
    }
    return s;
}

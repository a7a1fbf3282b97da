// Atomic, batched delivery of carried files into the inbound directory.
//
// Each file is written under a hidden temporary name and becomes visible
// under its own name only once it is whole. Finished files wait in a batch;
// committing a batch makes their data durable with one sync, renames them in
// the order they arrived (a later file of the same name wins), and syncs the
// directory entries, so thousands of files cost a handful of syncs.
#ifndef MORV_DELIVERY_H
#define MORV_DELIVERY_H

#include "platform.h"
#include "temparea.h"

enum { DELIVERY_BATCH = 512 };

struct Delivery {
    char dir[80];                 // inbound directory prefix
    TempArea *area;               // where its temporary files are made
    int count;                    // files waiting in this batch
    char temp[DELIVERY_BATCH][40];    // their temporary names
    char final_path[DELIVERY_BATCH][96]; // the paths they become
};

void delivery_begin(Delivery *d, const char *dir_prefix, TempArea *area);

// Creates the temporary file for the next carried file. PLAT_OK or a status.
int delivery_create(Delivery *d, PlatFile **out, char *temp_name, int size);

// Queues a finished, closed temporary file to become `final_path`; commits
// the batch when it is full. PLAT_OK, or the status of a failed commit (see
// delivery_commit for *failed).
int delivery_add(Delivery *d, const char *temp_name, const char *final_path,
                 const char **failed);

// Removes a temporary file that will not be delivered.
void delivery_discard(Delivery *d, const char *temp_name);

// Syncs, renames and syncs again every queued file. On a failure the files
// not yet renamed are discarded, and *failed names the file whose rename
// failed, or is null when a sync failed.
int delivery_commit(Delivery *d, const char **failed);

#endif

// One save (a directory of the card's root and its files) held in memory:
// what every save-file codec reads into and writes from, and what the
// writer puts onto the card.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "layout.h"

struct save_file {
    // The file's directory entry as the card keeps it: mode, length (the
    // data's size), created and modified times, attributes, name. Its
    // first-cluster field means nothing here; the writer sets it.
    uint8_t entry[ENTRY_BYTES];
    std::vector<uint8_t> data;
};

struct save_dir {
    // The save directory's own entry (mode, times, attributes, name); its
    // length and first cluster are the writer's to set.
    uint8_t entry[ENTRY_BYTES];
    std::vector<save_file> files;
};

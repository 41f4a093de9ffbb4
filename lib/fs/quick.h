// The blocks a quick backup reads: those that hold what the file system
// uses (the superblock, the tables, every cluster the allocation table marks
// in use, a pending journal and the block it names, the bad blocks as they
// are); every other block holds only free clusters and goes into the image
// as erased. A card whose check found a fault that could make the table lie
// about what is in use, or a card that is not formatted, is read whole.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "flash.h"

enum quick_whole_reason : uint8_t {
    QUICK_NOT_WHOLE,     // only the blocks in use are read
    QUICK_NOT_FORMATTED, // page 0 holds no memory-card superblock
    QUICK_FAULTS,        // the check found faults besides lost clusters and a journal
};

struct quick_plan {
    quick_whole_reason whole;
    uint8_t read[BLOCK_COUNT]; // 1: the block is read from the card; 0: erased
    int16_t blocks;            // blocks read
    // The pages the check read from the card, as they came (per page
    // address: empty, or 528 bytes), so that a block read afterwards does
    // not read them again (card_read_blocks).
    std::vector<std::vector<uint8_t>> known;
};

// Checks the card (mcfs_check), keeping the pages it reads in plan->known,
// and makes the plan for it. Returns the line
// to tell when the whole card is read (without its newline), or null: the
// plan reads only the blocks in use, or a stop request ended the check
// (the read that follows stops at once).
const char *mcfs_quick_plan_card(uint16_t base, quick_plan *plan);

// The blocks whose clusters the allocation table in an image file marks in
// use, with the superblock's and the tables' blocks (in_use: 1 for such a
// block). The image holds pages of page_size bytes (528, or 512 without
// spare areas); pages with spare areas are read through their ECC. False,
// with *why, when the image holds no file system of the standard layout or
// a page of it can not be read or corrected.
bool mcfs_image_blocks_in_use(FILE *image, uint16_t page_size, uint8_t in_use[BLOCK_COUNT],
                              std::string *why);

// The tests' own walk of a card image's file system, written from the layout
// alone and sharing nothing with the library's reading of it: the superblock
// and its standard fields, the indirect table and the allocation table it
// names, every chain from the root down with an owner map (a cluster reached
// twice is a cross-link), each page's ECC, and the lengths against the
// chains. Also the console's recovery of its one-block journal, as the
// console makes it before it reads the root.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

// One directory entry that exists, and what it holds: a file's data (its
// length in bytes) or a directory's existing entries after "." and "..".
struct walked_entry {
    std::string entry; // the 512 bytes
    std::string name;
    std::string data;
    std::vector<walked_entry> inside;
};

struct card_walk {
    // What makes the card wrong, one line each ("SAVE/FILE: ..."); empty on
    // a sound card. The two states a cut may leave that lose nothing are
    // kept apart: lost clusters and directory clusters beyond the length.
    std::vector<std::string> faults;
    std::set<int32_t> lost;    // in use, reached by no chain
    std::set<int32_t> beyond;  // chained to a directory past what its length needs
    walked_entry root;         // the root's "." entry; inside: the saves
    int32_t free_clusters = 0; // free table entries below alloc_end
    bool journal_clear = true; // both marks of backup_block2 erased
};

// Walks the image (8,650,752 bytes, spare areas included).
card_walk walk_card(const std::string &image);

// Every existing save of a walk by name: the save's entry, then each file's
// entry and data, with every first-cluster field zeroed (they name the
// card's clusters; everything else must be as the writer was given it).
std::string save_view(const walked_entry &save);
std::map<std::string, std::string> saves_of(const card_walk &walk);

// The console's recovery of its journal, on the image: a complete copy
// (both marks set, naming one block of the card) is written over its block;
// then backup_block2 is erased. Nothing to do when both marks are erased,
// nor on a card without a superblock that names the two blocks.
void console_recovery(std::string &image);

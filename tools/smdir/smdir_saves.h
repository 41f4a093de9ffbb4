// smdir /s: the saves of the card's root, one line each with name, title,
// size and modified time, then the free space, as a console's browser
// counts it.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

struct mcfs_time;
struct save_list;
struct save_summary;

// smdir /s after the card check: the format check (no volume line; with
// *not_memory_card set when page 0 holds no memory card), the listing of
// saves to out and the walk's verdict (smdir_verdict). 0 when every save
// was read whole and the walk found no fault, else 1.
int16_t smdir_check_and_list_saves(uint16_t base, FILE *out, bool *not_memory_card);
// The listing of saves alone (after smdir_check; its damage held for
// smdir_verdict): 0 when every save was read whole, else 1.
int16_t smdir_list_saves(uint16_t base, FILE *out);

// smdir /s /u after the format check (smdir_check): the deleted saves
// still in the root, one line each with name, title, size, modified time,
// root slot and whether it can come back ("recoverable", or "lost" with the
// first reason; "(name in use)" when a save in use carries its name). 0
// after a listing, else 1.
int16_t smdir_list_deleted(uint16_t base, FILE *out);

// Columns a UTF-8 text takes on a terminal: East Asian wide characters two,
// other characters one (continuation bytes none).
size_t display_width(const std::string &text);

// What the save list could not read itself, held for the verdict
// (smdir_hold_line): a save's icon.sys ("Save "NAME": ..."; the walk's
// lines name every fault of its chains); the table entry the free count
// could not read.
void smdir_hold_unread(const save_summary &s);
void smdir_hold_table_failure(int32_t cluster);

// After the format check: the run's walk of every chain (smdir_walk_card),
// then the root's saves into *saves (with their icons when asked). False
// when the root or the memory for the table was not there (one line).
bool smdir_read_saves(uint16_t base, save_list *saves, bool with_icons);

// A card's time (Japan time, as consoles keep it) in the local time zone,
// "YYYY-MM-DD hh:mm:ss"; values that name no moment as they are stored.
std::string smdir_local_time(const mcfs_time &t);

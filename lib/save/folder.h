// A save as a folder on disk: the folder's files are the save's files, its
// sub-folders the save's sub-directories, at every depth. Reading takes the
// files' modification times (stored as the console stores times, in Japan
// time) and gives every entry the console's mode for a new one, since a
// folder keeps none; writing sets each file's and folder's modification
// time to the moment its card time names. A folder is written under a
// temporary name, every file and folder synced, and only then takes its
// place; an existing folder is exchanged with it in one step and removed
// afterwards. Library code: results and one-phrase reasons, no printing.
#pragma once

#include <string>

#include "save.h"

// Reads the folder at path into *save, the save named after the folder's
// last component. Symbolic links and special files are refused, as is more
// data than a card holds. False with *why (one phrase naming the path).
bool folder_read(const std::string &path, save_dir *save, std::string *why);
// Reads one regular file into *file, named name, for a single file put
// into a save.
bool folder_read_file(const std::string &path, const std::string &name, save_file *file,
                      std::string *why);

// A folder being written: made under `temp` in the folder held open as
// `parent`, to be named `name`.
struct folder_out {
    int parent = -1;
    std::string temp;
    std::string name;
};
// Whether `name` exists in the folder `parent` (any kind of entry, a link
// too).
bool folder_entry_exists(int parent, const std::string &name);
// Writes the save (its entries at every depth) as a new folder under a
// temporary name in `parent`, every file and folder synced and dated.
// False with *why; nothing is left behind then.
bool folder_write(int parent, const std::string &name, const save_dir &save, folder_out *out,
                  std::string *why);
// Puts the written folder in place. With replace, an existing entry of
// that name is exchanged with it (renameat2 RENAME_EXCHANGE) and the old
// one, now under the temporary name, removed; without, an entry that
// appeared meanwhile is not replaced (false, *exists set). The parent is
// synced. False with *why; the new folder is removed on a failure.
bool folder_commit(folder_out *out, bool replace, bool *exists, std::string *why);
// Removes what folder_write made; harmless when nothing is there.
void folder_discard(folder_out *out);

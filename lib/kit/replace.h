// Safe replacement of an output file: the new content goes into a temporary
// file beside the target and takes the target's place only once all of it
// is written and on disk, so a run that fails at any point leaves an existing
// file exactly as it was. A special file (a device, a pipe) has no old
// content to keep and is written in place.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>

// Results of replace_commit besides 0.
constexpr int16_t REPLACE_WRITE_FAILED = -1;   // a write, the flush or the sync failed
constexpr int16_t REPLACE_RENAME_REFUSED = -2; // all written, but the old file stays

// The temporary file's name: this prefix and a random part, in the target's
// folder. Short, so that it fits wherever the target's own name fits.
constexpr char REPLACE_TEMP_PREFIX[] = ".smtmp";
constexpr int REPLACE_TEMP_LENGTH = 12;

struct replace_file {
    FILE *file;                         // where the caller writes; null when closed
    int folder;                         // the target's folder while a temporary file exists
    bool direct;                        // a special file written in place
    bool is_stdout;                     // that file is where standard output goes
    char name[NAME_MAX + 1];            // the target's name within its folder
    char temp[REPLACE_TEMP_LENGTH + 1]; // the temporary file's name; empty when none
};

// Whether `name` is an existing file whose replacement needs the user's
// word: an entry that can be reached (a dangling link cannot: writing
// through it creates the file it names, which replaces nothing).
bool replace_target_exists(const char *name);
// True when name (through links) is a regular file: old content that a
// replacement would lose. A device or pipe is written in place instead.
bool replace_target_is_file(const char *name);
// Prepares writing `name`: follows symbolic links to the file they name
// (creating it when a link dangles), makes the checks an open for writing
// would make, then creates the temporary file (or opens the special file
// itself). Returns 0, or -1 when the file cannot be written (errno tells
// why); nothing is left behind then. Whether an existing file may be
// replaced is the caller's question.
int16_t replace_open(replace_file *r, const char *name);
// A path to `name` in the folder held open as the descriptor `folder`,
// through the process's own descriptor links (/proc/self/fd): it reaches
// that folder whatever is done to the folder's name meanwhile. Where /proc
// is not there, `fallback` (the folder's name and `name`).
std::string replace_path_at(int folder, const char *name, const std::string &fallback);
// Flushes, syncs and closes the new content, renames it over the target,
// then syncs the folder. Returns 0, REPLACE_WRITE_FAILED or
// REPLACE_RENAME_REFUSED; on a failure the temporary file is removed and an
// existing target is untouched. errno tells why.
int16_t replace_commit(replace_file *r);
// The line on standard error for a commit that ended in
// REPLACE_RENAME_REFUSED: everything was written, but the old file stays.
void replace_tell_kept(const char *name);
// Throws the new content away (removes the temporary file); harmless when
// nothing is open.
void replace_discard(replace_file *r);

// Where a tool's report lines go: standard output, or standard error when
// the output file is standard output itself (smconvert in.img /dev/stdout),
// so that no text lands inside the written image.
FILE *replace_report_stream(const replace_file *r);

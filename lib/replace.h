// Safe replacement of an output file: the new content goes into a temporary
// file beside the target and takes the target's place only once all of it
// is written and on disk, so a run that fails at any point leaves an existing
// file exactly as it was. A special file (a device, a pipe) has no old
// content to keep and is written in place.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// Results of replace_commit besides 0.
constexpr int16_t REPLACE_WRITE_FAILED = -1;   // a write, the flush or the sync failed
constexpr int16_t REPLACE_RENAME_REFUSED = -2; // all written, but the old file stays

struct replace_file {
    FILE *file;       // where the caller writes; null once committed or discarded
    std::string path; // the target, symbolic links resolved
    std::string temp; // the temporary file, while it exists
    bool direct;      // a special file written in place: no temporary file
};

// Prepares writing `name`: the checks an open for writing would make, then
// the temporary file (or the special file itself). Returns 0, or -1 when the
// file cannot be written (errno tells why); nothing is left behind then.
// Whether an existing file may be replaced is the caller's question.
int16_t replace_open(replace_file *r, const char *name);
// Flushes, syncs and closes the new content and renames it over the target,
// then syncs the folder. Returns 0, REPLACE_WRITE_FAILED or
// REPLACE_RENAME_REFUSED; on a failure the temporary file is removed and an
// existing target is untouched.
int16_t replace_commit(replace_file *r);
// Throws the new content away (removes the temporary file); harmless when
// nothing is open.
void replace_discard(replace_file *r);

// smbackup: copies the whole card into a card image file.
//
// The copy goes into a new temporary file next to the target and replaces the
// target only once every page is written and on disk, so a backup that fails
// at any point leaves an existing image exactly as it was.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "adapter.h"
#include "cardread.h"
#include "flash.h"
#include "frame.h"
#include "pageecc.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    nullptr,
};

// Where the copy goes. With `replace` the pages are written to `temp`, which
// is renamed over `path` at the end; without it (the target is a device or
// another special file, which has no old content to keep and must not be
// replaced) they are written to `path` directly.
struct backup_target {
    std::string path; // the target, symbolic links resolved
    std::string temp; // the temporary file, while it exists
    bool replace;
};
backup_target target;

// State of one backup loop, handed to backup_page through card_read_all.
struct backup_state {
    FILE *file;
    int16_t pages;               // pages written so far
    int16_t failures;            // -1 after the write that stopped the copy
    int16_t correctable_pages;   // pages with a single-bit error, none worse
    int16_t uncorrectable_pages; // pages with at least one uncorrectable quarter
};
backup_state check;

int16_t refuse(const char *name) {
    fprintf(stderr, "Can not open file \"%s\".\n", name);
    return 1;
}

mode_t new_file_mode() {
    mode_t mask = umask(0);
    umask(mask);
    return 0666 & ~mask;
}

// Existence test and overwrite question, then the checks an open for writing
// would make, and the temporary file. Nothing here touches the adapter.
int16_t backup_file_step(tool_run *run) {
    const char *name = settings.file_name;
    struct stat st {};
    bool exists = lstat(name, &st) == 0;
    if (exists && !ask_yes_no("File %s exists. Back up anyway?[y/n]", name)) return 1;

    target.path = name;
    target.replace = true;
    mode_t mode = new_file_mode();
    if (exists && S_ISLNK(st.st_mode)) {
        // Replace the file the link points to, not the link itself.
        char resolved[PATH_MAX];
        if (!realpath(name, resolved) || stat(resolved, &st) != 0) return refuse(name);
        target.path = resolved;
    }
    if (exists) {
        if (S_ISDIR(st.st_mode)) return refuse(name);
        if (!S_ISREG(st.st_mode)) {
            run->file = fopen(target.path.c_str(), "wb");
            if (!run->file) return refuse(name);
            target.replace = false;
            run->extra = &target;
            return 0;
        }
        // The same test an open for writing makes, without emptying the file.
        int fd = open(target.path.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) return refuse(name);
        close(fd);
        mode = st.st_mode & 07777;
    }

    std::string temp = target.path + ".XXXXXX";
    int fd = mkstemp(temp.data());
    if (fd < 0) return refuse(name);
    target.temp = temp;
    // Keep an existing image's owner and mode; a new one gets the mode a
    // plain create would give.
    if (exists && fchown(fd, st.st_uid, st.st_gid) != 0) {
        // Not allowed to give the file away: the new image stays ours.
    }
    fchmod(fd, mode);
    run->file = fdopen(fd, "wb");
    if (!run->file) {
        close(fd);
        unlink(target.temp.c_str());
        return refuse(name);
    }
    run->extra = &target;
    return 0;
}

void discard(tool_run *run) {
    if (run->file) fclose(run->file);
    run->file = nullptr;
    if (target.replace && !target.temp.empty()) unlink(target.temp.c_str());
    target.temp.clear();
}

// Makes the rename itself survive a crash; a failure here loses nothing that
// the rename did not already give.
void sync_folder(const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const std::string folder =
        slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

// The end of a run whose work ran: a complete copy is flushed, synced and put
// in place of the target; anything else is thrown away.
int16_t backup_finish(tool_run *run, int16_t work_result) {
    if (work_result != 0) {
        discard(run);
        return 0;
    }
    bool ok = fflush(run->file) == 0;
    if (ok && target.replace) ok = fsync(fileno(run->file)) == 0;
    ok = fclose(run->file) == 0 && ok;
    run->file = nullptr;
    if (ok && target.replace) ok = rename(target.temp.c_str(), target.path.c_str()) == 0;
    if (!ok) {
        printf("\nWrite failed.\n");
        if (target.replace) unlink(target.temp.c_str());
        target.temp.clear();
        return -1;
    }
    if (target.replace) sync_folder(target.path);
    target.temp.clear();
    return 0;
}

// Takes each page as the card read hands it over: into the file, and
// through the ECC check whose result is reported once the copy is safe.
int16_t backup_page(const uint8_t *page, uint16_t, void *user) {
    backup_state *state = static_cast<backup_state *>(user);
    if (fwrite(page, 1, PAGE_SIZE, state->file) < PAGE_SIZE) {
        printf("\nWrite failed.\n");
        state->failures--;
        return -1;
    }
    const ecc_quarter_state worst = ecc_page_worst(ecc_classify_page(page, nullptr));
    if (worst == ECC_QUARTER_UNCORRECTABLE)
        state->uncorrectable_pages++;
    else if (worst != ECC_QUARTER_OK)
        state->correctable_pages++;
    state->pages++;
    return 0;
}

int16_t work(tool_run *run) {
    backup_state *state = &check;
    *state = backup_state{run->file, 0, 0, 0, 0};
    const int16_t r = card_read_all(run->base, backup_page, state);
    if (r == -1) {
        fputs("SmartMedia did not answer the read command; no backup was written.\n", stderr);
        return -1;
    }
    if (state->failures != 0) return state->failures;
    return r == 0 ? 0 : -1;
}

// The self-check of the pages just read, told only once the copy is safe on
// disk: a card that shows ECC errors may be failing, or the cable may have
// garbled the transfer, and a second look with smverify tells which.
int16_t finish_and_check(tool_run *run, int16_t work_result) {
    const int16_t finished = backup_finish(run, work_result);
    if (work_result != 0 || finished != 0) return finished;
    if (check.correctable_pages != 0 || check.uncorrectable_pages != 0)
        fprintf(stderr,
                "Warning: %d pages read with correctable ECC errors, %d with uncorrectable "
                "ones. Run \"smverify %s\": errors on the same pages again mean a failing "
                "card, on other pages an unreliable connection.\n",
                check.correctable_pages, check.uncorrectable_pages, settings.file_name);
    return 0;
}

const tool_def smbackup = {
    .letters = "b",
    .usage = "Usage: %s [/b] <filename>\n",
    .usage_lines = usage_lines,
    .plain_args = PLAIN_FILE,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = backup_file_step,
    .fail_cleanup = discard,
    .work = work,
    .finish = finish_and_check,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smbackup, argc, argv);
}

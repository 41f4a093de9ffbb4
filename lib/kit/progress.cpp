#include "progress.h"

#include <cstdarg>
#include <sys/stat.h>
#include <unistd.h>

#include "flash.h"
#include "port.h"

namespace {

int8_t terminal = -1;      // not yet looked at
int8_t shared_stderr = -1; // not yet looked at
bool line_open = false;
bool wipe_line = false; // the open line is a writer's block line
bool started = false;
int32_t start_ms = 0;

// m:ss, or h:mm:ss from an hour on.
void put_time(char *out, size_t size, int32_t seconds) {
    if (seconds >= 3600)
        snprintf(out, size, "%d:%02d:%02d", seconds / 3600, seconds / 60 % 60, seconds % 60);
    else
        snprintf(out, size, "%d:%02d", seconds / 60, seconds % 60);
}

} // namespace

bool progress_on_terminal() {
    if (terminal < 0) terminal = isatty(STDOUT_FILENO) ? 1 : 0;
    return terminal == 1;
}

bool progress_shares_stderr() {
    if (shared_stderr < 0) {
        struct stat out {};
        struct stat err {};
        shared_stderr = progress_on_terminal() && isatty(STDERR_FILENO) &&
                                fstat(STDOUT_FILENO, &out) == 0 &&
                                fstat(STDERR_FILENO, &err) == 0 && out.st_rdev == err.st_rdev
                            ? 1
                            : 0;
    }
    return shared_stderr == 1;
}

void progress_message_follows() {
    if (progress_shares_stderr()) line_open = false;
}

void progress_block(int16_t block, progress_style style) {
    if (!started) {
        started = true;
        start_ms = now_ms();
    }
    if (!progress_on_terminal()) {
        printf(style == PROGRESS_RETURN_AFTER ? "Block#%04d/1024\r" : "\rBlock#%04d/1024", block);
        fflush(stdout);
        return;
    }
    // The blocks before this one are done; the time left is the time so far
    // spread over the blocks still to go.
    const int32_t done = block - 1;
    const int32_t total = int32_t(BLOCK_COUNT);
    const int32_t elapsed_ms = now_ms() - start_ms;
    char elapsed[16], left[16];
    put_time(elapsed, sizeof elapsed, elapsed_ms / 1000);
    if (done > 0)
        put_time(left, sizeof left, int32_t(int64_t(elapsed_ms) * (total - done) / done / 1000));
    else
        snprintf(left, sizeof left, "-:--");
    printf("\rBlock#%04d/1024 %3d%%  %s / %s ", block, (done * 100 + total / 2) / total, elapsed,
           left);
    fflush(stdout);
    line_open = true;
    wipe_line = false;
}

void progress_read_block(int16_t block) {
    progress_block(block, PROGRESS_RETURN_AFTER);
}

void progress_block_only(int16_t block) {
    if (!progress_on_terminal()) {
        printf("Block#%04d/1024\r", block);
    } else {
        printf("\rBlock#%04d/1024", block);
        line_open = true;
        wipe_line = true;
    }
    fflush(stdout);
}

void progress_text(const char *text) {
    fputs(text, stdout);
    fflush(stdout);
    for (const char *p = text; *p; p++) line_open = *p != '\n';
}

void progress_end() {
    if (!line_open) return;
    line_open = false;
    if (!progress_on_terminal()) return;
    if (wipe_line) {
        // A writer's block line is passing news: blanked, the line after
        // it takes its place.
        wipe_line = false;
        fputs("\r               \r", stdout);
        fflush(stdout);
        return;
    }
    fputc('\n', stdout);
    fflush(stdout);
}

int32_t progress_seconds() {
    return started ? (now_ms() - start_ms + 500) / 1000 : 0;
}

const char *progress_elapsed(char text[40]) {
    snprintf(text, 40, "%d s%s", int(progress_seconds()),
             port_clock_simulated() ? " of simulated time" : "");
    return text;
}

void progress_summary(const char *format, ...) {
    if (!progress_on_terminal()) return;
    progress_end();
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

void tell_programmed(int32_t pages, int32_t blocks, int32_t erased_skipped) {
    char p[28], b[28], s[28];
    progress_summary("Programmed %s %s in %s %s, %s erased %s skipped.", with_commas(p, pages),
                     plural(pages, "page", "pages"), with_commas(b, blocks),
                     plural(blocks, "block", "blocks"), with_commas(s, erased_skipped),
                     plural(erased_skipped, "page", "pages"));
}

// smbackup: copies the whole card into a card image file. With /q only the
// blocks the file system uses are read; every other block goes into the
// image erased.
//
// The copy goes into a new temporary file next to the target and replaces the
// target only once every page is written and on disk, so a backup that fails
// at any point leaves an existing image exactly as it was.
#include <cerrno>
#include <cstdio>

#include "adapter.h"
#include "cardread.h"
#include "flash.h"
#include "frame.h"
#include "pageecc.h"
#include "progress.h"
#include "quick.h"
#include "replace.h"

namespace {

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Replace an existing file without asking."},
    {'q', &settings.quick, nullptr, nullptr,
     "Quick: read only the blocks the file system uses; free blocks are written erased."},
    {},
};

const char *const usage_forms[] = {"<filename>", nullptr};

replace_file target;

// State of one backup loop, handed to backup_page through card_read_all.
struct backup_state {
    FILE *file;
    // The name promises the data-only layout (.mc2, .vmc, .bin, .mcd): each
    // page's 512 data bytes go to the file, checked and corrected against
    // their ECC as smconvert does it.
    bool data_only;
    ecc_convert_counts strip;
    int16_t pages;               // pages written so far
    int16_t failures;            // -1 after the write that stopped the copy
    int16_t correctable_pages;   // pages with a single-bit error, none worse
    int16_t uncorrectable_pages; // pages with at least one uncorrectable quarter
};
backup_state check;
quick_plan plan; // with /q: the blocks read

// Existence test and overwrite question (which /f skips), then the file the
// copy goes to. Nothing here touches the adapter.
int16_t backup_file_step(tool_run *run) {
    const char *name = settings.file_name;
    if (!settings.force && replace_target_exists(name) &&
        !ask_yes_no("File %s exists. Back up anyway?[y/n]", name))
        return 1;
    if (const int16_t opened = replace_open(&target, name); opened != 0) {
        replace_tell_not_opened(name, opened);
        return 1;
    }
    run->file = target.file;
    check.data_only = image_name_layout_of(name) == IMAGE_NAME_DATA_ONLY;
    return 0;
}

void discard(tool_run *run) {
    replace_discard(&target);
    run->file = nullptr;
}

// The end of a run whose work ran: a complete copy takes the target's place;
// anything else is thrown away.
int16_t backup_finish(tool_run *run, int16_t work_result) {
    if (work_result != 0) {
        discard(run);
        return 0;
    }
    run->file = nullptr;
    const int16_t r = replace_commit(&target);
    const int why = errno;
    if (r == REPLACE_RENAME_REFUSED) {
        if (!progress_on_terminal()) fputc('\n', stderr); // the progress line ends first
        replace_tell_kept(settings.file_name);
    } else if (r != 0) {
        // On a terminal the frame has ended the progress line already.
        progress_text(progress_on_terminal() ? "Write failed.\n" : "\nWrite failed.\n");
        tell_reason(why, "The file could not be written.");
    }
    return r;
}

// A corrected or uncorrectable quarter's line, below the progress line.
void report_quarter(uint32_t page_address, int16_t quarter, const ecc_quarter_result &r,
                    void *user) {
    if (r.state != ECC_QUARTER_DATA_BIT && r.state != ECC_QUARTER_UNCORRECTABLE) return;
    progress_end();
    tool_report_quarter(page_address, quarter, r, user);
}

// Takes each page as the card read hands it over: into the file, and
// through the ECC check whose result is reported once the copy is safe.
int16_t backup_page(const uint8_t *page, uint16_t page_address, void *user) {
    backup_state *state = static_cast<backup_state *>(user);
    uint8_t data[PAGE_DATA_SIZE];
    const uint8_t *bytes = page;
    size_t size = PAGE_SIZE;
    if (state->data_only) {
        ecc_strip_pages(data, page, 1, page_address, &state->strip, report_quarter, nullptr);
        bytes = data;
        size = PAGE_DATA_SIZE;
    }
    if (fwrite(bytes, 1, size, state->file) < size) {
        const int why = errno;
        progress_text("\nWrite failed.\n");
        tell_reason(why, "The file could not be written.");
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
    check = backup_state{run->file, check.data_only, {}, 0, 0, 0, 0};
    int16_t r;
    if (settings.quick) {
        if (const char *whole = mcfs_quick_plan_card(run->base, &plan))
            fprintf(stderr, "%s\n", whole);
        r = card_read_blocks(run->base, plan.read, &plan.known, backup_page, &check,
                             progress_read_block);
    } else {
        r = card_read_all(run->base, backup_page, &check, progress_read_block);
    }
    if (r == -1) {
        fputs("SmartMedia did not answer the read command; no backup was written.\n", stderr);
        return -1;
    }
    if (check.failures != 0) return check.failures;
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
                "Warning: %d %s read with correctable ECC errors, %d with uncorrectable "
                "ones. Run \"smverify %s\": errors on the same pages again mean a failing "
                "card, on other pages an unreliable connection.\n",
                check.correctable_pages, plural(check.correctable_pages, "page", "pages"),
                check.uncorrectable_pages, settings.file_name);
    progress_end();
    if (check.data_only)
        fprintf(stderr,
                "\"%s\" holds the data bytes alone (8,388,608 bytes, no spare areas), as its "
                "name promises.\n",
                settings.file_name);
    char elapsed[40];
    progress_elapsed(elapsed);
    if (settings.quick && plan.whole == QUICK_NOT_WHOLE) {
        // Said wherever the output goes: the image lacks what the free
        // blocks held.
        const int16_t left = int16_t(BLOCK_COUNT - plan.blocks);
        constexpr const char *line =
            "Backed up %d of %d blocks in %s: the %d free %s not read and %s erased in the "
            "image (what %s held before, such as deleted saves' data, is not in it).";
        const char *were = left == 1 ? "block was" : "blocks were";
        const char *are = left == 1 ? "is" : "are";
        const char *they = left == 1 ? "it" : "they";
        if (progress_on_terminal()) {
            progress_summary(line, plan.blocks, BLOCK_COUNT, elapsed, left, were, are, they);
        } else {
            fprintf(stderr, line, plan.blocks, BLOCK_COUNT, elapsed, left, were, are, they);
            fputc('\n', stderr);
        }
    } else {
        progress_summary("Backed up %d blocks in %s.", BLOCK_COUNT, elapsed);
    }
    if (check.data_only && check.strip.uncorrectable != 0) {
        tool_tell_uncorrected(check.strip.uncorrectable, settings.file_name);
        return -1;
    }
    return 0;
}

const tool_def smbackup = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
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

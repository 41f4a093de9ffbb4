// smconvert: converts a card image between the two layouts, with spare areas
// (528-byte pages) and without (512 data bytes a page); the size of the input
// decides the direction. It works on files alone and never touches a port.
//
// Pages lose their spare area after every quarter is checked against its
// stored ECC: a located single data bit is corrected, a damaged group alone
// is counted, an uncorrectable quarter is copied as it is and reported.
// Pages gain a spare area made from their data. The output replaces an
// existing file only once all of it is written and on disk. The work goes
// one block at a time, so the program holds one block of either layout.
#include <cerrno>
#include <cstdio>
#include <sys/stat.h>

#include "flash.h"
#include "frame.h"
#include "pageecc.h"
#include "replace.h"
#include "words.h"

namespace {

const tool_option option_table[] = {
    {'f', &settings.force, nullptr, nullptr, "Replace an existing output file without asking."},
    {},
};

const char *const usage_forms[] = {"<in> <out>", nullptr};

const char *const usage_notes[] = {
    "An image of 8,650,752 bytes (with spare areas) becomes one of 8,388,608 bytes\n",
    "(data only), and one of 8,388,608 bytes becomes one with spare areas.\n",
    nullptr,
};

struct convert_state {
    replace_file target;
    ecc_convert_counts counts;
};
convert_state state;

// The input with its size checked, the same-file check, the question before
// an existing output is replaced, and the file the output goes to.
int16_t convert_file_step(tool_run *run) {
    const char *in = settings.file_name;
    const char *out = settings.output_name;
    if (file_step_image_read_any(run) != 0) return 1;

    // The same file also through a link: compared by device and inode.
    struct stat in_st {};
    struct stat out_st {};
    const bool same = fstat(fileno(run->file), &in_st) == 0 && stat(out, &out_st) == 0 &&
                      in_st.st_dev == out_st.st_dev && in_st.st_ino == out_st.st_ino;
    if (same) fprintf(stderr, "\"%s\" and \"%s\" are the same file.\n", in, out);
    if (same || tool_replace_open(&state.target, out) != 0) {
        fclose(run->file);
        run->file = nullptr;
        return 1;
    }
    // Devices and emulators take the layout from the name: one that
    // promises the other layout would be misread there.
    const image_name_layout promised = image_name_layout_of(out);
    if (run->image_page_size == PAGE_SIZE && promised == IMAGE_NAME_SPARE_AREAS)
        fprintf(stderr,
                "Warning: \"%s\" gets the data-only layout, but its name (.ps2) promises spare "
                "areas.\n",
                out);
    else if (run->image_page_size == PAGE_DATA_SIZE && promised == IMAGE_NAME_DATA_ONLY)
        fprintf(stderr,
                "Warning: \"%s\" gets the layout with spare areas, but its name promises data "
                "only (.mc2, .vmc, .bin, .mcd).\n",
                out);
    return 0;
}

// Reads the input a block at a time, converts the block and writes it to the
// temporary output.
int16_t work(tool_run *run) {
    const bool strip = run->image_page_size == PAGE_SIZE;
    const size_t in_size = strip ? PAGE_SIZE : PAGE_DATA_SIZE;
    const size_t out_size = strip ? PAGE_DATA_SIZE : PAGE_SIZE;
    static uint8_t in[PAGES_PER_BLOCK * PAGE_SIZE];
    static uint8_t out[PAGES_PER_BLOCK * PAGE_SIZE];
    for (uint32_t first = 0; first < PAGE_COUNT; first += PAGES_PER_BLOCK) {
        if (tool_interrupted()) return -1;
        if (fread(in, in_size, PAGES_PER_BLOCK, run->file) < PAGES_PER_BLOCK) {
            const int why = ferror(run->file) ? errno : 0;
            fprintf(stderr, "Can not read file \"%s\".\n", settings.file_name);
            tell_reason(why, "The file is shorter than when the run began.");
            return -1;
        }
        if (strip)
            ecc_strip_pages(out, in, PAGES_PER_BLOCK, first, &state.counts, tool_report_quarter,
                            nullptr);
        else
            ecc_make_pages(out, in, PAGES_PER_BLOCK, &state.counts);
        if (fwrite(out, out_size, PAGES_PER_BLOCK, state.target.file) < PAGES_PER_BLOCK) {
            const int why = errno;
            fprintf(stderr, "Can not write file \"%s\".\n", settings.output_name);
            tell_reason(why, "The file could not be written.");
            return -1;
        }
    }
    return 0;
}

// The output takes its place only after a complete conversion; the summary
// follows, and a conversion that left a quarter uncorrected ends with
// status 1 although its output is written.
int16_t finish(tool_run *run, int16_t work_result) {
    fclose(run->file);
    run->file = nullptr;
    if (work_result != 0) {
        replace_discard(&state.target);
        return 0;
    }
    const int16_t committed = replace_commit(&state.target);
    if (committed == REPLACE_RENAME_REFUSED) {
        replace_tell_kept(settings.output_name);
        return -1;
    }
    if (committed != 0) {
        const int why = errno;
        fprintf(stderr, "Can not write file \"%s\".\n", settings.output_name);
        tell_reason(why, "The file could not be written.");
        return -1;
    }
    const ecc_convert_counts &c = state.counts;
    FILE *report = replace_report_stream(&state.target);
    if (run->image_page_size == PAGE_DATA_SIZE) {
        fprintf(report, "Converted %u pages into an image with spare areas: %u erased.\n", c.pages,
                c.erased);
        return 0;
    }
    fprintf(report,
            "Converted %u pages into an image without spare areas: %u erased, %u data %s "
            "corrected, %u ECC %s damaged, %u %s uncorrectable.\n",
            c.pages, c.erased, c.corrected, plural(c.corrected, "bit", "bits"), c.ecc_damaged,
            plural(c.ecc_damaged, "group", "groups"), c.uncorrectable,
            plural(c.uncorrectable, "quarter", "quarters"));
    if (c.uncorrectable == 0) return 0;
    fflush(report);
    tool_tell_uncorrected(c.uncorrectable, settings.output_name);
    return -1;
}

const tool_def smconvert = {
    .options = option_table,
    .forms = usage_forms,
    .notes = usage_notes,
    .plain_args = PLAIN_NAMES,
    .card_control = 0,
    .no_card_message = nullptr,
    .confirm = nullptr,
    .file_step = convert_file_step,
    .fail_cleanup = nullptr,
    .work = work,
    .finish = finish,
    .plain_ok = plain_two_names,
    .steps = STEPS_NO_PORT,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main_no_port(&smconvert, argc, argv);
}

// smimport: puts saves from save files (.psu, .max, .cbs, .xps, .sps,
// recognised by their content) onto the card in place,
// changing only the blocks it must, in an order that a cut at any instant
// leaves as the card was or with the save complete (the console's journal
// for every block that holds anything reachable).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "adapter.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "progress.h"
#include "savefile.h"

namespace {

int16_t skip_present = 0; // letter i: a save the card holds already is left, the rest imported

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr,
     "Replace a save of the same name; import a .max whose CRC32 is wrong."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {'i', &skip_present, nullptr, nullptr,
     "Skip each save the card holds already (one line each), import the rest."},
    {},
};

// The slot of a save that the run leaves as the card holds it (/i).
constexpr int32_t SLOT_SKIPPED = -2;

const char *const usage_forms[] = {"<file>...", nullptr};

// No save file is larger than the card.
constexpr long MAX_SAVE_FILE = 16L * 1024 * 1024;

struct import_item {
    const char *file;
    save_dir save;
    std::string name;
    std::string shown; // the name in a line: control bytes as '?', as a listing shows it
};
std::vector<import_item> items;
mcfs_writer writer;

// Reads a save file whole; false with *why (the system's error number) when
// it can not be opened or read.
bool read_whole(const char *name, std::vector<uint8_t> *bytes, bool *too_large, int *why) {
    *too_large = false;
    struct stat st {};
    if (stat(name, &st) != 0 || S_ISDIR(st.st_mode)) {
        *why = S_ISDIR(st.st_mode) ? EISDIR : errno;
        return false;
    }
    FILE *f = fopen(name, "rb");
    if (!f) {
        *why = errno;
        return false;
    }
    bytes->clear();
    uint8_t chunk[65536];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) {
        bytes->insert(bytes->end(), chunk, chunk + n);
        if (long(bytes->size()) > MAX_SAVE_FILE) {
            *too_large = true;
            break;
        }
    }
    const bool ok = !ferror(f);
    *why = ok ? 0 : errno;
    fclose(f);
    return ok;
}

// Every save file is read and checked before the adapter is touched.
int16_t import_file_step(tool_run *) {
    items.clear();
    for (int16_t i = 0; i < settings.name_count; i++) {
        const char *file = settings.names[i];
        if (tool_refuses_port_file(file)) return 1;
        std::vector<uint8_t> bytes;
        bool too_large = false;
        int why = 0;
        if (!read_whole(file, &bytes, &too_large, &why)) {
            fprintf(stderr, "Can not open file \"%s\".\n", file);
            tell_reason(why, "It can not be read.");
            return 1;
        }
        import_item item{file, {}, {}, {}};
        if (too_large) {
            fprintf(stderr, "Can not import %s: it is larger than any save the card can hold.\n",
                    file);
            return 1;
        }
        save_decode_options options;
        options.now = int64_t(time(nullptr));
        options.accept_wrong_crc = settings.force;
        const save_decode_result r =
            save_decode_any(bytes.data(), bytes.size(), options, &item.save);
        switch (r.status) {
        case SAVE_NOT_KNOWN:
            fputs(save_unknown_line(file).c_str(), stderr);
            if (const char *hint = image_file_hint(bytes.size())) fprintf(stderr, hint, file);
            return 1;
        case SAVE_WRONG_CRC:
            fprintf(stderr, "Can not import %s: %s (/f imports it all the same).\n", file,
                    r.reason.c_str());
            return 1;
        case SAVE_DAMAGED:
            fprintf(stderr, "Can not import %s: %s.\n", file, r.reason.c_str());
            return 1;
        case SAVE_DECODED:
            break;
        }
        if (r.crc_wrong)
            fprintf(stderr, "Warning: %s: %s; imported all the same (/f).\n", file,
                    r.reason.c_str());
        item.name = save_entry_name(item.save.entry);
        item.shown = save_printable(item.name);
        for (const import_item &other : items)
            if (other.name == item.name) {
                fprintf(stderr, "Can not import %s: the save %s comes from %s too.\n", file,
                        item.shown.c_str(), other.file);
                return 1;
            }
        items.push_back(std::move(item));
    }
    return 0;
}

uint64_t data_bytes(const save_dir &save) {
    uint64_t n = 0;
    for (const save_file &f : save.files) n += f.data.size();
    return n;
}

// Whether an entry in use in the root (a file too) has that name.
bool root_holds_name(const std::vector<root_slot> &root, const std::string &name) {
    for (const root_slot &s : root) {
        const char *n = reinterpret_cast<const char *>(s.entry + ENTRY_NAME);
        if (s.index >= 2 && (s.entry[ENTRY_MODE + 1] & (MODE_EXISTS >> 8)) &&
            std::string(n, strnlen(n, ENTRY_BYTES - ENTRY_NAME)) == name)
            return true;
    }
    return false;
}

// The checks against the card: names, then the space every save needs in
// turn. Nothing is written before all of them passed.
bool check_card(std::vector<int32_t> *slots) {
    std::vector<root_slot> root;
    const mcfs_write_result checked = mcfs_writer_check(&writer);
    for (const std::string &note : writer.walk.view.notes) fprintf(stderr, "%s\n", note.c_str());
    if (checked != MCFS_WRITE_OK) {
        if (checked != MCFS_WRITE_INTERRUPTED) fprintf(stderr, "%s\n", writer.message.c_str());
        return false;
    }
    if (!mcfs_root_entries(&writer, &root)) {
        fprintf(stderr, "%s\n", writer.message.c_str());
        return false;
    }
    // The table is read only as far as the free clusters all the saves
    // could need (a new root cluster each, at most); short of that the
    // count is exact.
    int32_t enough = 0;
    for (const import_item &item : items) enough += mcfs_save_clusters(item.save) + 1;
    int32_t free_clusters = 0;
    if (!mcfs_free_clusters(&writer, &free_clusters, enough)) {
        fprintf(stderr, "%s\n", writer.message.c_str());
        return false;
    }
    // Entries the root takes without a new cluster; each new cluster
    // brings two.
    int32_t root_slots = 0;
    if (!mcfs_root_free_slots(&writer, root, &root_slots)) {
        fprintf(stderr, "%s\n", writer.message.c_str());
        return false;
    }
    bool ok = true;
    for (import_item &item : items) {
        const int32_t slot = mcfs_find_save(root, item.name.c_str());
        slots->push_back(slot);
        if (mcfs_writer_allows(&writer, slot) != MCFS_WRITE_OK) {
            // A fault in what the run would touch refuses the whole run.
            fprintf(stderr, "%s\n", writer.message.c_str());
            return false;
        }
        if (slot < 0 && root_holds_name(root, item.name)) {
            // Two entries of one name would leave the console and the
            // readers to pick one.
            fprintf(stderr, "The card's root holds a file named %s; the save is not imported.\n",
                    item.shown.c_str());
            ok = false;
            continue;
        }
        if (slot >= 0 && skip_present) {
            // Left as it is, whatever /f says: skipping never loses a save.
            slots->back() = SLOT_SKIPPED;
            continue;
        }
        if (slot >= 0 && !settings.force) {
            fprintf(stderr, "The card already holds the save %s; /f replaces it.\n",
                    item.shown.c_str());
            ok = false;
            continue;
        }
        int32_t need = mcfs_save_clusters(item.save);
        const bool new_root_cluster = slot < 0 && root_slots == 0;
        if (new_root_cluster) need++;
        if (need > free_clusters) {
            // A replace writes the whole new save before it frees the old.
            fprintf(stderr, "Not enough free space for %s: it needs %ld KB, %ld KB are free%s.\n",
                    item.shown.c_str(), long(need), long(free_clusters),
                    slot >= 0 ? "; the old save's space is freed only after the new one is "
                                "complete"
                              : "");
            ok = false;
            continue;
        }
        free_clusters -= need;
        if (slot < 0) root_slots = new_root_cluster ? 1 : root_slots - 1;
        if (slot >= 0) {
            int32_t old = 0;
            if (!mcfs_existing_clusters(&writer, root[size_t(slot)], &old)) {
                fprintf(stderr, "%s\n", writer.message.c_str());
                ok = false;
                continue;
            }
            free_clusters += old;
        }
    }
    return ok;
}

int16_t smimport_work(tool_run *run) {
    mcfs_format_lines format_lines;
    const int16_t format = mcfs_check_format(run->base, false, false, &format_lines);
    fputs(format_lines.out.c_str(), stdout);
    fputs(format_lines.err.c_str(), stderr);
    if (format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (format < 0) return 1;
    std::string note;
    const mcfs_write_result opened =
        mcfs_writer_start(&writer, run->base, settings.verify != 0, &note);
    writer.progress.block_written = tool_show_block;
    if (!note.empty()) printf("%s\n", note.c_str());
    if (opened != MCFS_WRITE_OK) {
        if (!writer.message.empty()) fprintf(stderr, "%s\n", writer.message.c_str());
        mcfs_writer_close(&writer);
        return 1;
    }
    std::vector<int32_t> slots;
    int16_t result = check_card(&slots) ? 0 : 1;
    for (size_t i = 0; i < items.size() && result == 0; i++) {
        const import_item &item = items[i];
        if (slots[i] == SLOT_SKIPPED) {
            printf("%s: on the card already, skipped.\n", item.shown.c_str());
            fflush(stdout);
            continue;
        }
        mcfs_write_result r;
        if (slots[i] < 0) {
            r = mcfs_add_save(&writer, item.save);
        } else {
            // The slot is found again: an earlier save of this run may have
            // changed the root.
            std::vector<root_slot> root;
            r = MCFS_WRITE_FAILED;
            if (mcfs_root_entries(&writer, &root)) {
                const int32_t slot = mcfs_find_save(root, item.name.c_str());
                if (slot >= 0) r = mcfs_replace_save(&writer, root[size_t(slot)], item.save);
            }
        }
        progress_end(); // on a terminal the block line is blanked first
        if (r != MCFS_WRITE_OK) {
            if (r != MCFS_WRITE_INTERRUPTED && !writer.message.empty())
                fprintf(stderr, "%s\n", writer.message.c_str());
            // What a failed write leaves: the old state or the new one, once
            // a pending journal is completed.
            if (r == MCFS_WRITE_FAILED)
                fprintf(stderr,
                        "%s is not imported; after smcheck /r the card holds it as before this "
                        "run or as imported.\n",
                        item.name.c_str());
            result = 1;
            break;
        }
        const size_t files = item.save.files.size();
        printf("%s: %zu file%s, %llu bytes imported.\n", item.shown.c_str(), files,
               files == 1 ? "" : "s", (unsigned long long)data_bytes(item.save));
        fflush(stdout);
    }
    mcfs_writer_close(&writer);
    return result;
}

const tool_def smimport_tool = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_LIST,
    .card_control = ADAPTER_OPEN_WRITE,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = import_file_step,
    .fail_cleanup = nullptr,
    .work = smimport_work,
    .finish = nullptr,
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smimport_tool, argc, argv);
}

// smimport: puts saves from save files (.psu, .max, .cbs, .xps, .sps,
// recognised by their content) and from folders onto the card in place, or
// one file into a save (/p),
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
#include "folder.h"
#include "savefile.h"

namespace {

int16_t skip_present = 0; // letter i: a save the card holds already is left, the rest imported
int16_t put_one = 0;      // letter p: one file into a save

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr,
     "Replace a save of the same name; import a .max whose CRC32 is wrong."},
    {'v', &settings.verify, nullptr, nullptr, "Verify each block after writing."},
    {'i', &skip_present, nullptr, nullptr,
     "Skip each save the card holds already (one line each), import the rest."},
    {'p', &put_one, nullptr, "",
     "Put one file into a save at <save>/<path>, making missing sub-directories."},
    {},
};

// The slot of a save that the run leaves as the card holds it (/i).
constexpr int32_t SLOT_SKIPPED = -2;

const char *const usage_forms[] = {"<file>|<folder>...", "/p <save>/<path> <file>", nullptr};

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

// /p: the path inside the save, split, and the file that goes there.
std::vector<std::string> put_parts;
save_file put_file;

// /p SAVE/PATH FILE: the path and the file are checked before the adapter
// is touched.
int16_t put_file_step() {
    const char *path = settings.names[0], *file = settings.names[1];
    std::string why;
    if (!save_path_split(path, &put_parts, &why) || put_parts.size() < 2) {
        if (why.empty()) why = "it names no file inside the save";
        fprintf(stderr, "\"%s\" names no file of a save: %s.\n", save_printable(path).c_str(),
                why.c_str());
        return 1;
    }
    if (tool_refuses_port_file(file)) return 1;
    if (!folder_read_file(file, put_parts.back(), &put_file, &why)) {
        fprintf(stderr, "Can not import %s: %s.\n", file, why.c_str());
        return 1;
    }
    return 0;
}

// A folder becomes a save of the folder's name.
bool read_folder_item(const char *folder, import_item *item) {
    std::string why;
    if (!folder_read(folder, &item->save, &why)) {
        fprintf(stderr, "Can not import %s: %s.\n", folder, why.c_str());
        return false;
    }
    return true;
}

// Takes a decoded save into the run, named as its entry names it; a save
// that another file of the run gives too is refused with one line.
bool add_item(import_item item) {
    item.name = save_entry_name(item.save.entry);
    item.shown = save_printable(item.name);
    for (const import_item &other : items)
        if (other.name == item.name) {
            fprintf(stderr, "Can not import %s: the save %s comes from %s too.\n", item.file,
                    item.shown.c_str(), other.file);
            return false;
        }
    items.push_back(std::move(item));
    return true;
}

bool is_folder(const char *name) {
    struct stat st {};
    return stat(name, &st) == 0 && S_ISDIR(st.st_mode);
}

// Every save file and folder is read and checked before the adapter is
// touched.
int16_t import_file_step(tool_run *) {
    items.clear();
    if (put_one) {
        if (settings.name_count != 2) {
            fprintf(stderr, "/p takes a path inside a save and one file.\n");
            return 1;
        }
        return put_file_step();
    }
    for (int16_t i = 0; i < settings.name_count; i++) {
        const char *file = settings.names[i];
        if (tool_refuses_port_file(file)) return 1;
        if (is_folder(file)) {
            import_item item{file, {}, {}, {}};
            if (!read_folder_item(file, &item) || !add_item(std::move(item))) return 1;
            continue;
        }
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
        if (!add_item(std::move(item))) return 1;
    }
    return 0;
}

// The files of a save or a sub-directory at every depth.
size_t file_count(const std::vector<save_file> &files) {
    size_t n = 0;
    for (const save_file &f : files) n += save_file_is_directory(f) ? file_count(f.files) : 1;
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

// The one file of /p put into its save: a file of that name is replaced
// only with /f; sub-directories that are not there are made on the way,
// the new entry holding them and the file.
int16_t put_into_save() {
    const std::string shown = save_printable(settings.names[0]);
    mcfs_place place;
    mcfs_place_result found;
    if (!mcfs_find_place(&writer, put_parts, &place, &found)) {
        fprintf(stderr, "%s\n", writer.message.c_str());
        return 1;
    }
    if (found == PLACE_MISSING && place.missing == 0) {
        fprintf(stderr, "There is no save \"%s\" on the card.\n",
                save_printable(put_parts[0]).c_str());
        return 1;
    }
    if (found == PLACE_NOT_DIR) {
        std::string file = put_parts[0];
        for (size_t i = 1; i <= place.missing; i++) file += "/" + put_parts[i];
        fprintf(stderr, "\"%s\" is a file, so \"%s\" can not be made.\n",
                save_printable(file).c_str(), shown.c_str());
        return 1;
    }
    const mcfs_dir &dir = place.dirs.back();
    save_file node;
    if (found == PLACE_FOUND) {
        const root_slot &at = dir.entries[size_t(place.slot)];
        if (at.entry[ENTRY_MODE] & MODE_DIRECTORY) {
            fprintf(stderr, "\"%s\" is a directory; it is not replaced.\n", shown.c_str());
            return 1;
        }
        if (!settings.force) {
            fprintf(stderr, "The card already holds the file %s; /f replaces it.\n", shown.c_str());
            return 1;
        }
        node = put_file;
    } else {
        // The missing directories, the deepest holding the file.
        node = put_file;
        uint8_t now[ENTRY_TIME_BYTES];
        mcfs_time_now(now);
        for (size_t i = put_parts.size() - 1; i-- > place.missing;) {
            save_file sub{};
            save_entry_init(sub.entry, MODE_NEW_DIRECTORY, 0, now, now, put_parts[i]);
            sub.files.push_back(std::move(node));
            node = std::move(sub);
        }
    }
    int32_t need = mcfs_entry_clusters(node), slots = 0, free_clusters = 0;
    if (found != PLACE_FOUND && mcfs_dir_free_slots(dir, &slots) && slots == 0) need++;
    if (!mcfs_free_clusters(&writer, &free_clusters, need)) {
        fprintf(stderr, "%s\n", writer.message.c_str());
        return 1;
    }
    if (need > free_clusters) {
        fprintf(stderr, "Not enough free space for %s: it needs %ld KB, %ld KB are free.\n",
                shown.c_str(), long(need), long(free_clusters));
        return 1;
    }
    const mcfs_write_result r = found == PLACE_FOUND
                                    ? mcfs_replace_entry(&writer, dir, place.slot, node)
                                    : mcfs_add_entry(&writer, dir, node);
    progress_end();
    if (r != MCFS_WRITE_OK) {
        if (r != MCFS_WRITE_INTERRUPTED && !writer.message.empty())
            fprintf(stderr, "%s\n", writer.message.c_str());
        return 1;
    }
    printf("%s: %zu bytes imported.\n", shown.c_str(), put_file.data.size());
    fflush(stdout);
    return 0;
}

int16_t smimport_work(tool_run *run) {
    mcfs_write_begin begin;
    mcfs_writer_begin(&writer, run->base, settings.verify != 0, true, &begin);
    fputs(begin.lines.out.c_str(), stdout);
    fputs(begin.lines.err.c_str(), stderr);
    fflush(stdout);
    if (begin.format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (begin.format < 0) return 1;
    writer.progress.block_written = tool_show_block;
    if (begin.opened != MCFS_WRITE_OK) {
        if (!writer.message.empty()) fprintf(stderr, "%s\n", writer.message.c_str());
        mcfs_writer_close(&writer);
        return 1;
    }
    if (put_one) {
        const int16_t result = put_into_save();
        mcfs_writer_close(&writer);
        return result;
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
        const size_t files = file_count(item.save.files);
        printf("%s: %zu file%s, %llu bytes imported.\n", item.shown.c_str(), files,
               files == 1 ? "" : "s", (unsigned long long)save_data_bytes(item.save.files));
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

// smexport: writes save directories of the card's root as .psu files (or,
// with /m, .max files), one save or all of them, reading only the clusters
// those saves occupy. The encodings are the file-system half's.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "adapter.h"
#include "fatcache.h"
#include "flash.h"
#include "frame.h"
#include "mcfs.h"
#include "mcfs_write.h"
#include "icon.h"
#include "pageview.h"
#include "pngfile.h"
#include "render.h"
#include "savefile.h"
#include "walk.h"
#include "replace.h"

namespace {

int16_t graphic; // /g: the icon as a picture instead of the save

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Replace existing files without asking."},
    {'a', &settings.all, nullptr, "", "Every save of the card, each as <folder>/<save>.psu."},
    {'m', &settings.max_format, nullptr, nullptr, "Write .max files instead of .psu."},
    {'g', &graphic, nullptr, nullptr,
     "Write the save's icon as a PNG picture (<save>.png) instead."},
    {},
};

const char *const usage_forms[] = {"<save> [<file>]", "/a [<folder>]", nullptr};

// What one run works with. The chain's bitmap is large, so the state is
// static rather than on the stack.
struct export_state {
    uint16_t base;
    fat_cache cache;
    mcfs_chain chain;
    uint8_t buffer[1056]; // one cluster (and the spare bytes passing through)
    // The chain each cluster of the save being read belongs to: 0 none,
    // else 1 + the chain's index (0 the directory, k file k).
    int16_t owner[MCFS_CLUSTERS_ON_CARD];
    std::vector<std::string> written; // outputs of this run, so none is written twice
};
export_state state{};

using entry_list = std::vector<uint8_t>; // 512-byte entries, one after another

// The output's format, by /m: a row of the formats' table.
const save_format_def *output_format() {
    return save_format_named(settings.max_format ? "max" : "psu");
}

// The output's file name extension, by /g and /m.
const char *extension() {
    if (graphic) return ".png";
    return save_format_extension(output_format());
}

// How a failure line begins: which save was not exported, or that the root
// directory could not be read.
void damage_prefix(const uint8_t *save) {
    if (!save) {
        fputs("Can not read the whole root directory: ", stderr);
        return;
    }
    fputs("Save \"", stderr);
    put_name_line_safe(save, stderr);
    fputs("\" not exported: ", stderr);
}

// Names the chain in a failure line: file "NAME", or the directory.
void put_what(const uint8_t *file) {
    if (!file) {
        fputs("the directory", stderr);
        return;
    }
    fputs("file \"", stderr);
    put_name_line_safe(file, stderr);
    fputc('"', stderr);
}

// One line for a chain step that failed. file is null for the directory.
void chain_damage(const uint8_t *save, const uint8_t *file, mcfs_chain_result r) {
    const mcfs_chain &c = state.chain;
    damage_prefix(save);
    switch (r) {
    case CHAIN_STEP_OUTSIDE:
        fputs("the chain of ", stderr);
        put_what(file);
        fprintf(stderr, " leads to cluster %ld, outside the card.\n", long(c.cluster));
        break;
    case CHAIN_STEP_NOT_IN_USE:
        fprintf(stderr, "cluster %ld in the chain of ", long(c.cluster));
        put_what(file);
        fputs(" is not in use.\n", stderr);
        break;
    case CHAIN_STEP_LOOP:
        fputs("the chain of ", stderr);
        put_what(file);
        fprintf(stderr, " comes back to cluster %ld.\n", long(c.cluster));
        break;
    default:
        fprintf(stderr, "can not read the allocation table entry of cluster %ld (page %u).\n",
                long(c.cluster), unsigned(mcfs_table_page(c.cluster)));
        break;
    }
}

// Reads the current cluster of the chain into the buffer.
bool read_current(const uint8_t *save, const uint8_t *file) {
    const int32_t n = state.chain.cluster;
    if (mcfs_read_cluster(state.base, state.buffer, n)) return true;
    damage_prefix(save);
    fprintf(stderr, "can not read cluster %ld (page %u) of ", long(n),
            unsigned(mcfs_cluster_page(n)));
    put_what(file);
    fputs(".\n", stderr);
    return false;
}

bool same_name(const uint8_t *entry, const char *name) {
    const size_t len = strlen(name);
    return size_t(name_length(entry)) == len && memcmp(name_of(entry), name, len) == 0;
}

// Reads the entries of a directory, following its chain, up to `count`
// entries or an entry of mode 0xFFFF. count < 0 takes the count from the
// length of the first entry (the root's "."). With `wanted`, reading stops
// after the save of that name. save is the save being read (null: the root).
bool read_directory(uint32_t first, int32_t count, const char *wanted, const uint8_t *save,
                    entry_list *entries) {
    entries->clear();
    int32_t got = 0;
    mcfs_chain_result r = mcfs_chain_start(&state.chain, state.base, &state.cache, first);
    for (;;) {
        if (r != CHAIN_STEP_OK) {
            chain_damage(save, nullptr, r);
            return false;
        }
        if (save) state.owner[state.chain.cluster] = 1; // the save's first chain
        if (tool_interrupted() || !read_current(save, nullptr)) return false;
        for (int j = 0; j < 2 && got != count; j++) {
            const uint8_t *e = state.buffer + ENTRY_BYTES * j;
            if (ends_directory(e)) return true;
            if (count < 0) {
                count = int32_t(entry_length(e));
                if (count < 2) {
                    damage_prefix(save);
                    fprintf(stderr, "its \".\" entry gives %ld %s.\n", long(count),
                            count == 1 ? "entry" : "entries");
                    return false;
                }
            }
            entries->insert(entries->end(), e, e + ENTRY_BYTES);
            got++;
            if (wanted && entry_is_save(e) && same_name(e, wanted)) return true;
        }
        if (got == count) return true;
        r = mcfs_chain_next(&state.chain);
        if (r == CHAIN_STEP_END) {
            damage_prefix(save);
            fprintf(stderr,
                    "the chain of the directory ends at cluster %ld after %ld of its %ld "
                    "entries.\n",
                    long(state.chain.cluster), long(got), long(count));
            return false;
        }
    }
}

bool put(const void *bytes, size_t n, FILE *f) {
    return n == 0 || fwrite(bytes, 1, n, f) == n;
}

// Names a chain of the save being read by its index: the directory, or
// file k of `files`.
constexpr int32_t OF_DIRECTORY = 0;
const uint8_t *chain_entry(const entry_list &files, int32_t owner) {
    return owner == OF_DIRECTORY ? nullptr : files.data() + size_t(owner - 1) * ENTRY_BYTES;
}

// Marks the current cluster of the chain as the owner's in the save's
// bitmap. A cluster that another chain of the same save holds too is
// damage: the save would carry one cluster's data twice.
bool claim_cluster(const uint8_t *save, const entry_list &files, int32_t owner) {
    const int32_t n = state.chain.cluster;
    const int32_t other = state.owner[n] - 1;
    if (other < 0) {
        state.owner[n] = int16_t(owner + 1);
        return true;
    }
    damage_prefix(save);
    fprintf(stderr, "cluster %ld of ", long(n));
    put_what(chain_entry(files, owner));
    fputs(" is also in ", stderr);
    put_what(chain_entry(files, other));
    fputs(".\n", stderr);
    return false;
}

// Reads the data of one file (file k of `files`) into *data, following its
// chain. False after damage (line printed) or an interrupt.
bool read_file_data(const uint8_t *save, const entry_list &files, int32_t k,
                    std::vector<uint8_t> *data) {
    const uint8_t *file = chain_entry(files, k);
    const uint32_t length = entry_length(file);
    data->clear();
    if (length == 0) return true;
    uint32_t left = length;
    mcfs_chain_result r =
        mcfs_chain_start(&state.chain, state.base, &state.cache, entry_first_cluster(file));
    for (;;) {
        if (r != CHAIN_STEP_OK) {
            chain_damage(save, file, r);
            return false;
        }
        if (!claim_cluster(save, files, k)) return false;
        if (tool_interrupted() || !read_current(save, file)) return false;
        const uint32_t n = left < CLUSTER_SIZE ? left : CLUSTER_SIZE;
        data->insert(data->end(), state.buffer, state.buffer + n);
        left -= n;
        if (left == 0) return true;
        r = mcfs_chain_next(&state.chain);
        if (r == CHAIN_STEP_END) {
            damage_prefix(save);
            fputs("the chain of ", stderr);
            put_what(file);
            fprintf(stderr, " ends at cluster %ld after %lu of its %lu bytes.\n",
                    long(state.chain.cluster), (unsigned long)(length - left),
                    (unsigned long)length);
            return false;
        }
    }
}

// What one output is made of: the save, its files' entries and the save
// held in memory (for a save file), and the picture's summary (for /g).
struct export_job {
    const uint8_t *save;
    const entry_list *files;
    save_dir *held;
    std::string what; // the report line's middle: "3 files, 100 bytes", "icon view.ico"
};

// Reads what the output holds from the card and encodes it into *bytes.
// False after damage (line printed) or an interrupt.
using export_maker = bool (*)(export_job *job, std::vector<uint8_t> *bytes);

bool make_save_file(export_job *job, std::vector<uint8_t> *bytes) {
    const size_t file_count = job->held->files.size();
    for (size_t i = 0; i < file_count; i++)
        if (!read_file_data(job->save, *job->files, int32_t(i + 1), &job->held->files[i].data))
            return false;
    output_format()->encode(*job->held, bytes);
    job->held->files.clear();
    uint64_t total = 0;
    for (size_t i = 0; i < job->files->size(); i += ENTRY_BYTES)
        total += entry_length(job->files->data() + i);
    char what[80];
    snprintf(what, sizeof what, "%zu file%s, %llu byte%s", file_count, file_count == 1 ? "" : "s",
             (unsigned long long)total, total == 1 ? "" : "s");
    job->what = what;
    return true;
}

// Writes one output of the save into the file reached by target and named
// path: refused when this run wrote that file already or when it is the
// port's own file; opened (after the question for an existing file) before
// the card is read for it, and put in place only when made whole. True
// when the file was written.
bool write_export(const uint8_t *save, const std::string &path, const std::string &target,
                  export_maker make, export_job *job) {
    for (const std::string &done : state.written) {
        if (done == path) {
            damage_prefix(save);
            fprintf(stderr, "%s was written for another save of this run.\n", path.c_str());
            return false;
        }
    }
    if (tool_refuses_port_file_shown(target.c_str(), path.c_str())) return false;
    replace_file out{};
    const int16_t opened = tool_replace_open_shown(&out, target.c_str(), path.c_str());
    if (opened != 0) return false;

    std::vector<uint8_t> bytes;
    int16_t r = make(job, &bytes) ? 0 : -1;
    if (r == 0) r = put(bytes.data(), bytes.size(), out.file) ? 0 : -2;
    if (r == 0) {
        const int16_t committed = replace_commit(&out);
        if (committed == REPLACE_RENAME_REFUSED) {
            replace_tell_kept(path.c_str());
            return false;
        }
        if (committed != 0) r = -2;
    }
    if (r != 0) {
        replace_discard(&out);
        if (r == -2) {
            damage_prefix(save);
            fprintf(stderr, "can not write \"%s\".\n", path.c_str());
        }
        return false;
    }
    state.written.push_back(path);

    FILE *report = replace_report_stream(&out);
    put_name_line_safe(save, report);
    fprintf(report, ": %s -> %s\n", job->what.c_str(), path.c_str());
    fflush(report); // each line shows as soon as its file is in place
    return true;
}

// Exports one save (its entry from the root) into the file reached by
// target and named path. True when the file was written.
// Reads the save's directory: the entries of its files into *files, of
// its sub-directories into *dirs. False after damage (line printed).
bool read_save_entries(const uint8_t *save, entry_list *files, entry_list *dirs) {
    const auto count = int32_t(entry_length(save));
    if (count < 2) {
        damage_prefix(save);
        fprintf(stderr, "its entry gives %ld %s.\n", long(count), count == 1 ? "entry" : "entries");
        return false;
    }
    entry_list entries;
    memset(state.owner, 0, sizeof state.owner);
    if (!read_directory(entry_first_cluster(save), count, nullptr, save, &entries)) return false;
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (is_dot_name(e) || !entry_in_use(e)) continue;
        entry_list *to = entry_is_directory(e) ? dirs : files;
        to->insert(to->end(), e, e + ENTRY_BYTES);
    }
    return true;
}

bool export_save(const uint8_t *save, const std::string &path, const std::string &target) {
    entry_list files, dirs;
    if (!read_save_entries(save, &files, &dirs)) return false;
    if (!dirs.empty()) {
        damage_prefix(save);
        fputs("it holds the sub-directory \"", stderr);
        put_name_line_safe(dirs.data(), stderr);
        fprintf(stderr, "\", which a %s file can not hold.\n", extension());
        return false;
    }

    // The save's entries first: a name that the output's format has no room
    // for is refused before any file is opened.
    save_dir held{};
    memcpy(held.entry, save, ENTRY_BYTES);
    const size_t file_count = files.size() / ENTRY_BYTES;
    held.files.resize(file_count);
    for (size_t i = 0; i < file_count; i++)
        memcpy(held.files[i].entry, files.data() + i * ENTRY_BYTES, ENTRY_BYTES);
    const std::string why = output_format()->problem(held);
    if (!why.empty()) {
        damage_prefix(save);
        fprintf(stderr, "%s.\n", why.c_str());
        return false;
    }

    export_job job{save, &files, &held, {}};
    return write_export(save, path, target, make_save_file, &job);
}

// The index (1 on) in files of the file called name; 0 when there is none.
int32_t file_index(const entry_list &files, const std::string &name) {
    for (size_t i = 0; i < files.size(); i += ENTRY_BYTES)
        if (same_name(files.data() + i, name.c_str())) return int32_t(i / ENTRY_BYTES + 1);
    return 0;
}

// The save's icon drawn as a PNG: icon.sys, then the file it names as the
// normal icon, and nothing else of the save is read. A save without them,
// or whose icon can not be drawn, gets the placeholder and one line.
bool make_icon_picture(export_job *job, std::vector<uint8_t> *bytes) {
    const entry_list &files = *job->files;
    std::vector<uint8_t> sys_bytes, icon_bytes, rgba;
    std::string why, icon_name;
    const int32_t sys_index = file_index(files, "icon.sys");
    icon_sys sys;
    if (sys_index == 0) {
        why = "it has no icon.sys";
    } else if (!read_file_data(job->save, files, sys_index, &sys_bytes)) {
        return false;
    } else if (icon_sys_read(sys_bytes.data(), sys_bytes.size(), &sys, &why)) {
        icon_name = sys.icon_names[ICON_NORMAL];
        const int32_t icon_index = file_index(files, icon_name);
        if (icon_index == 0 || icon_name.empty())
            why = "its icon file \"" + save_printable(icon_name) + "\" is not in the save";
        else if (icon_index == sys_index)
            icon_bytes = sys_bytes;
        else if (!read_file_data(job->save, files, icon_index, &icon_bytes))
            return false;
    }
    if (why.empty())
        icon_draw_save(sys_bytes, icon_bytes, &rgba, &why);
    else
        icon_placeholder(&rgba);
    if (!why.empty()) {
        fputs("Save \"", stderr);
        put_name_line_safe(job->save, stderr);
        fprintf(stderr, "\": no icon shown, a placeholder instead: %s.\n", why.c_str());
    }
    std::string png_why;
    if (!png_encode_rgba(rgba, ICON_PICTURE_SIDE, ICON_PICTURE_SIDE, bytes, &png_why)) {
        damage_prefix(job->save);
        fprintf(stderr, "%s.\n", png_why.c_str());
        return false;
    }
    job->what = why.empty() ? "icon " + save_printable(icon_name) : std::string("placeholder");
    return true;
}

// Writes the save's icon as a PNG into the file reached by target and
// named path. Sub-directories of the save are no matter here.
bool export_icon(const uint8_t *save, const std::string &path, const std::string &target) {
    entry_list files, dirs;
    if (!read_save_entries(save, &files, &dirs)) return false;
    export_job job{save, &files, nullptr, {}};
    return write_export(save, path, target, make_icon_picture, &job);
}

// The file name a save gets: its name with every '/' and control character
// replaced by '_' (an empty name becomes "_"), a '_' before a leading '.'
// (so that the file is not hidden), then ".psu" or ".max". *changed and
// *hidden (when given) tell which of the changes were made.
std::string file_name_of(const char *save_name, size_t length, bool *changed = nullptr,
                         bool *hidden = nullptr) {
    std::string name(save_name, length);
    bool replaced = name.empty();
    for (char &c : name) {
        const auto u = uint8_t(c);
        if (u == '/' || u < 0x20 || u == 0x7F) {
            c = '_';
            replaced = true;
        }
    }
    if (name.empty()) name = "_";
    const bool dot = name[0] == '.';
    if (dot) name = "_" + name;
    if (changed) *changed = replaced;
    if (hidden) *hidden = dot;
    return name + extension();
}

// The file name of a save of the card; prints the note when the name had
// to change.
std::string file_name_for(const uint8_t *save) {
    bool changed = false, hidden = false;
    const std::string name =
        file_name_of(name_of(save), size_t(name_length(save)), &changed, &hidden);
    if (changed || hidden) {
        fputs("Note: the save \"", stderr);
        put_name_line_safe(save, stderr);
        fprintf(stderr, "\" is written as %s, since %s.\n", name.c_str(),
                changed ? "its name can not be a file name"
                        : "a file whose name begins with \".\" is hidden");
    }
    return name;
}

std::string in_folder(const char *folder, const std::string &name) {
    if (!folder) return name;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + name;
}

// The /a folder, open from before the card is read to the end of the run:
// every file of the run is made in this folder, even if its name is given to
// another folder meanwhile.
int all_folder = -1;

// Whether a save's file name fits in a file name; otherwise the line.
bool name_fits(const uint8_t *save, const std::string &path) {
    const size_t slash = path.find_last_of('/');
    const size_t length = path.size() - (slash == std::string::npos ? 0 : slash + 1);
    if (length <= NAME_MAX) return true;
    damage_prefix(save);
    fprintf(stderr, "its file name is %zu bytes long, longer than a file name can be (%d).\n",
            length, NAME_MAX);
    return false;
}

// The walk's save of the root entry e (the same name), or -1.
int32_t walk_save_of(const walk_result &walk, const uint8_t *e) {
    const std::string name(name_of(e), size_t(name_length(e)));
    return walk_find_save(walk, name.c_str());
}

int16_t export_work(uint16_t base) {
    state.base = base;
    std::string root_error;
    const int16_t root = mcfs_root_cluster(base, &root_error);
    fputs(root_error.c_str(), stderr);
    if (root < 0) return 1;
    entry_list root_entries;
    const char *wanted = settings.all ? nullptr : settings.file_name;
    // The walk first: a save is exported only when its chains are sound (one
    // save: its own chains against each other and the bounds; /a: the whole
    // card's owner map).
    static walk_result walk;
    walk_card(base, wanted ? WALK_ONE : WALK_SAVES, wanted, &walk);
    if (walk.interrupted || tool_interrupted()) return 1;
    const bool root_read = read_directory(uint32_t(root), -1, wanted, nullptr, &root_entries);
    if (tool_interrupted()) return 1;

    // A journal no recovery may replay is a fault too (the pending line
    // named it).
    int16_t result = root_read && walk.view.state != VIEW_JOURNAL_REFUSED ? 0 : 1;
    for (const std::string &line : walk_reader_lines(walk, WALK_NO_SAVE)) {
        fprintf(stderr, "%s\n", line.c_str());
        result = 1;
    }
    bool found = false;
    for (size_t i = 0; i < root_entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = root_entries.data() + i;
        if (!entry_is_save(e) || (wanted && !same_name(e, wanted))) continue;
        found = true;
        // A save left out for an interrupt fails the run; one that came
        // after the last save was written changes nothing.
        if (tool_interrupted()) {
            result = 1;
            break;
        }
        std::string path, target;
        if (settings.all) {
            const std::string name = file_name_for(e);
            path = in_folder(settings.file_name, name);
            target = all_folder >= 0 ? replace_path_at(all_folder, name.c_str(), path) : path;
        } else {
            path = settings.output_name ? settings.output_name : file_name_for(e);
            target = path;
        }
        const std::vector<std::string> faults = walk_reader_lines(walk, walk_save_of(walk, e));
        for (const std::string &line : faults) {
            damage_prefix(e);
            fprintf(stderr, "%s\n", line.c_str());
        }
        if (!faults.empty() || !name_fits(e, path) ||
            !(graphic ? export_icon(e, path, target) : export_save(e, path, target)))
            result = 1;
        if (wanted) break;
    }
    if (wanted && !found && root_read)
        fprintf(stderr, "There is no save \"%s\" on the card.\n", wanted);
    // With /a an empty card is a complete run, but one that says so.
    if (!wanted && !found && root_read) printf("There are no saves on the card.\n");
    if (wanted && !found) result = 1;
    return result;
}

int16_t smexport_work(tool_run *run) {
    // Every file-system read of the run goes through the view: through the
    // page ECC, and a committed journal's block from its copy.
    static page_view view;
    mcfs_format_lines format_lines;
    const int16_t format = mcfs_check_format(run->base, false, false, &format_lines);
    fputs(format_lines.out.c_str(), stdout);
    fputs(format_lines.err.c_str(), stderr);
    if (format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (format < 0) return 1;
    if (view_open(&view, run->base, true)) view_use(&view);
    view.serve = true; // what the walk read is not read again
    const std::string pending = view_pending_line(view);
    if (!pending.empty()) fprintf(stderr, "%s\n", pending.c_str());
    if (fat_cache_init(&state.cache, 4) < 0) {
        fprintf(stderr, "Can not allocate memory (%d)\n", int(sizeof(fat_cache_slot)));
        return 1;
    }
    const int16_t result = export_work(run->base);
    for (const std::string &note : view.notes) fprintf(stderr, "%s\n", note.c_str());
    view_use(nullptr);
    fat_cache_release(&state.cache);
    if (all_folder >= 0) close(all_folder);
    all_folder = -1;
    return result;
}

// With /a the one name is the folder; without it the save, then the file.
bool smexport_plain_ok() {
    return settings.all ? settings.output_name == nullptr : settings.file_name != nullptr;
}

// Whether a folder takes new files: the temporary file of a replacement is
// made there. (The system's own check: a read-only file system counts.)
bool folder_takes_files(const std::string &folder) {
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

// The folder of a file name as given ("." for a bare name, "/" for /x.psu).
std::string folder_of_name(const char *name) {
    const char *slash = strrchr(name, '/');
    if (!slash) return ".";
    return std::string(name, size_t(slash - name) + (slash == name ? 1 : 0));
}

// Whether an output could be made: it is no folder; a special file there
// may be written; otherwise (a new file or one to replace) its folder is
// there and takes files. Through a link the replacement itself judges the
// target's folder.
bool output_can_be_made(const char *name) {
    if (*name == '\0') return false;
    struct stat st {};
    const bool link = lstat(name, &st) == 0 && S_ISLNK(st.st_mode);
    if (stat(name, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return false;
        if (!S_ISREG(st.st_mode)) return access(name, W_OK) == 0; // written in place
        if (link) return true;
    } else if (link) {
        return true; // a dangling link: its target is made
    }
    const std::string folder = folder_of_name(name);
    if (stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    return folder_takes_files(folder);
}

// Why output_can_be_made refused a name, as the system's error number.
int output_refusal(const char *name) {
    struct stat st {};
    if (*name == '\0') return ENOENT;
    if (stat(name, &st) == 0) return S_ISDIR(st.st_mode) ? EISDIR : EACCES;
    const std::string folder = folder_of_name(name);
    if (stat(folder.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? EACCES : ENOTDIR;
}

// Before the card is touched: the folder of /a must be there and take
// files (it is opened now, once for the run), and an output that no file
// can take (an empty name, a folder, a name in a folder that is not there
// or that takes no files) is refused.
int16_t smexport_file_step(tool_run *) {
    struct stat st {};
    if (graphic && settings.max_format) {
        fputs("/g writes a picture and /m a save file: give one of them.\n", stderr);
        return 1;
    }
    if (!settings.all) {
        // Without an output name the file is named after the save.
        const std::string name = settings.output_name
                                     ? settings.output_name
                                     : file_name_of(settings.file_name, strlen(settings.file_name));
        if (!settings.output_name && name.size() > NAME_MAX)
            return 0; // said once the save is found
        if (output_can_be_made(name.c_str())) return 0;
        fprintf(stderr, "Can not open file \"%s\".\n", name.c_str());
        tell_reason(output_refusal(name.c_str()), "It can not be written.");
        return 1;
    }
    const char *folder = settings.file_name ? settings.file_name : ".";
    int why = 0;
    if (stat(folder, &st) != 0)
        why = errno;
    else if (!S_ISDIR(st.st_mode))
        why = ENOTDIR;
    else if (!folder_takes_files(folder))
        why = errno;
    else {
        all_folder = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        // A folder that may be written but not listed still takes the files.
        if (all_folder < 0) all_folder = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (all_folder >= 0) return 0;
        why = errno;
    }
    fprintf(stderr, "Can not open folder \"%s\".\n", folder);
    tell_reason(why, "It can not be opened.");
    return 1;
}

const tool_def smexport_tool = {
    .options = option_table,
    .forms = usage_forms,
    .notes = nullptr,
    .plain_args = PLAIN_NAMES,
    .card_control = ADAPTER_OPEN_READ,
    .no_card_message = "SmartMedia is not set.(%02Xh)\n",
    .confirm = nullptr,
    .file_step = smexport_file_step,
    .fail_cleanup = nullptr,
    .work = smexport_work,
    .finish = nullptr,
    .plain_ok = smexport_plain_ok,
    .names_expected = "a save name and at most one file name, or /a and at most one folder,",
};

} // namespace

int main(int argc, char **argv) {
    return tool_main(&smexport_tool, argc, argv);
}

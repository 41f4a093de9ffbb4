// smexport: writes save directories of the card's root as .psu files (or,
// with /m, .max files; with /d folders), one save or all of them, or one
// file of a save (SAVE/PATH), reading only the clusters those saves or that
// file occupy and the directories on the way. The encodings are the
// save-file half's.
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
#include "flash.h"
#include "frame.h"
#include "mcfs.h"
#include "folder.h"
#include "mcfs_write.h"
#include "icon.h"
#include "pageview.h"
#include "pngfile.h"
#include "render.h"
#include "savefile.h"
#include "walk.h"
#include "replace.h"

namespace {

int16_t as_folders; // letter d: each save as a folder
int16_t to_stdout;  // letter c: the one file of SAVE/PATH to standard output
int16_t graphic; // /g: the icon as a picture instead of the save

const tool_option option_table[] = {
    {'b', &settings.bidirectional, nullptr, nullptr, "Bidirectional mode."},
    {'f', &settings.force, nullptr, nullptr, "Replace existing files without asking."},
    {'a', &settings.all, nullptr, "", "Every save of the card, each as <folder>/<save>.psu."},
    {'m', &settings.max_format, nullptr, nullptr, "Write .max files instead of .psu."},
    {'d', &as_folders, nullptr, "", "Write each save as a folder <folder>/<save>/."},
    {'c', &to_stdout, nullptr, "", "Write the one file of <save>/<path> to standard output."},
    {'g', &graphic, nullptr, nullptr,
     "Write the save's icon as a PNG picture (<save>.png) instead."},
    {},
};

const char *const usage_forms[] = {"<save> [<file>]",
                                   "/a [<folder>]",
                                   "/d <save> [<folder>]",
                                   "/d /a [<folder>]",
                                   "<save>/<path> [<file>]",
                                   "/c <save>/<path>",
                                   nullptr};

// SAVE/PATH: the one file to write, its path split (the save's name first).
std::vector<std::string> file_parts;

// What one run works with.
struct export_state {
    uint16_t base;
    // The one walk of the run: every chain read is taken from it, cluster
    // by cluster, as the walk followed it.
    const walk_result *walk;
    uint8_t buffer[1056];             // one cluster (and the spare bytes passing through)
    std::vector<std::string> written; // outputs of this run, so none is written twice
};
export_state state{};

using entry_list = std::vector<uint8_t>; // 512-byte entries, one after another

// Entries of a directory in use ("." and ".." left out), each with the
// chain the walk followed for it.
struct dir_entries {
    entry_list entries;
    std::vector<int32_t> chains;
};

// The output's format, by /m: a row of the formats' table.
const save_format_def *output_format() {
    return save_format_named(settings.max_format ? "max" : "psu");
}

// The output's file name extension, by /g and /m.
const char *extension() {
    if (graphic) return ".png";
    return save_format_extension(output_format());
}

// How a failure line begins: which save was not exported.
void damage_prefix(const uint8_t *save) {
    fputs("Save \"", stderr);
    fputs(name_shown(save).c_str(), stderr);
    fputs("\" not exported: ", stderr);
}

// Names the chain in a failure line: file "NAME", or the directory.
void put_what(const uint8_t *file) {
    if (!file) {
        fputs("the directory", stderr);
        return;
    }
    fputs("file \"", stderr);
    fputs(name_shown(file).c_str(), stderr);
    fputc('"', stderr);
}

// Reads cluster n of a chain of the save (file: the file's entry; null:
// a directory's) into the buffer; one line when it can not be read.
bool read_cluster(const uint8_t *save, const uint8_t *file, int32_t n) {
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

// Says why the walk followed no chain for the entry at path (its line of
// that entry: a mode that makes it neither a file nor a directory, or
// both).
void tell_unfollowed(const uint8_t *save, const std::string &path) {
    const walk_fault *f = walk_fault_of(*state.walk, path);
    damage_prefix(save);
    fprintf(stderr, "%s\n", f ? f->text.c_str() : (path + ": its chain was not followed.").c_str());
}

// Reads the entries of the directory whose chain the walk followed as
// `chain` (its pages kept by the walk, so not read again), each entry in
// use with its own chain. An entry the walk followed no chain for (a mode
// that makes it neither a file nor a directory) is named with the walk's
// line. False after damage (line printed) or an interrupt.
bool read_dir(const uint8_t *save, int32_t chain, dir_entries *out) {
    const walk_result &walk = *state.walk;
    out->entries.clear();
    out->chains.clear();
    entry_list all;
    int32_t failed = 0;
    if (tool_interrupted()) return false;
    if (!walk_read_dir(state.base, walk, chain, &all, &failed)) {
        damage_prefix(save);
        fprintf(stderr, "can not read cluster %ld (page %u) of the directory.\n", long(failed),
                unsigned(mcfs_cluster_page(failed)));
        return false;
    }
    for (size_t i = 0; i < all.size(); i += ENTRY_BYTES) {
        const uint8_t *e = all.data() + i;
        if (is_dot_name(e) || !entry_in_use(e)) continue;
        const int32_t c = walk_entry_chain(walk, chain, int32_t(i / ENTRY_BYTES));
        if (c < 0) {
            tell_unfollowed(save, walk.chains[size_t(chain)].path + "/" +
                                      save_printable(save_entry_name(e)));
            return false;
        }
        out->entries.insert(out->entries.end(), e, e + ENTRY_BYTES);
        out->chains.push_back(c);
    }
    return true;
}

bool put(const void *bytes, size_t n, FILE *f) {
    return n == 0 || fwrite(bytes, 1, n, f) == n;
}

// Reads the data of one file (its entry, and the chain the walk followed
// for it) into *data. False after damage (line printed) or an interrupt.
bool read_file_data(const uint8_t *save, const uint8_t *file, int32_t chain,
                    std::vector<uint8_t> *data) {
    const uint32_t length = entry_length(file);
    data->clear();
    uint32_t left = length;
    for (int32_t n : state.walk->chains[size_t(chain)].clusters) {
        if (left == 0) break;
        if (tool_interrupted() || !read_cluster(save, file, n)) return false;
        const uint32_t k = left < CLUSTER_SIZE ? left : CLUSTER_SIZE;
        data->insert(data->end(), state.buffer, state.buffer + k);
        left -= k;
    }
    if (left == 0) return true;
    // The walk names a chain shorter than its length; a save with such a
    // fault is not read.
    damage_prefix(save);
    fputs("the chain of ", stderr);
    put_what(file);
    fprintf(stderr, " ends after %lu of its %lu bytes.\n", (unsigned long)(length - left),
            (unsigned long)length);
    return false;
}

// What one output is made of: the save, its files' entries and the save
// held in memory (for a save file), and the picture's summary (for /g).
struct export_job {
    const uint8_t *save;
    const dir_entries *files;
    save_dir *held;
    std::string what; // the report line's middle: "3 files, 100 bytes", "icon view.ico"
};

// Reads what the output holds from the card and encodes it into *bytes.
// False after damage (line printed) or an interrupt.
using export_maker = bool (*)(export_job *job, std::vector<uint8_t> *bytes);

bool make_save_file(export_job *job, std::vector<uint8_t> *bytes) {
    const size_t file_count = job->held->files.size();
    const entry_list &entries = job->files->entries;
    for (size_t i = 0; i < file_count; i++)
        if (!read_file_data(job->save, entries.data() + i * ENTRY_BYTES, job->files->chains[i],
                            &job->held->files[i].data))
            return false;
    output_format()->encode(*job->held, bytes);
    job->held->files.clear();
    uint64_t total = 0;
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES)
        total += entry_length(entries.data() + i);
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
    fputs(name_shown(save).c_str(), report);
    fprintf(report, ": %s -> %s\n", job->what.c_str(), path.c_str());
    fflush(report); // each line shows as soon as its file is in place
    return true;
}

// Reads the directory of save s (its entry from the root): the entries of
// its files into *files, of its sub-directories into *dirs. False after
// damage (line printed).
bool read_save_entries(const uint8_t *save, int32_t s, dir_entries *files, dir_entries *dirs) {
    dir_entries all;
    if (!read_dir(save, walk_save_chain(*state.walk, s), &all)) return false;
    for (size_t i = 0; i < all.chains.size(); i++) {
        const uint8_t *e = all.entries.data() + i * ENTRY_BYTES;
        dir_entries *to = entry_is_directory(e) ? dirs : files;
        to->entries.insert(to->entries.end(), e, e + ENTRY_BYTES);
        to->chains.push_back(all.chains[i]);
    }
    return true;
}

// Exports one save (its entry from the root, s its index in the walk) into
// the file reached by target and named path. True when the file was
// written.
bool export_save(const uint8_t *save, int32_t s, const std::string &path,
                 const std::string &target) {
    dir_entries files, dirs;
    if (!read_save_entries(save, s, &files, &dirs)) return false;
    if (!dirs.entries.empty()) {
        damage_prefix(save);
        fputs("it holds the sub-directory \"", stderr);
        fputs(name_shown(dirs.entries.data()).c_str(), stderr);
        fprintf(stderr, "\", which a %s file can not hold.\n", extension());
        return false;
    }

    // The save's entries first: a name that the output's format has no room
    // for is refused before any file is opened.
    save_dir held{};
    memcpy(held.entry, save, ENTRY_BYTES);
    const size_t file_count = files.chains.size();
    held.files.resize(file_count);
    for (size_t i = 0; i < file_count; i++)
        memcpy(held.files[i].entry, files.entries.data() + i * ENTRY_BYTES, ENTRY_BYTES);
    const std::string why = output_format()->problem(held);
    if (!why.empty()) {
        damage_prefix(save);
        fprintf(stderr, "%s.\n", why.c_str());
        return false;
    }

    export_job job{save, &files, &held, {}};
    return write_export(save, path, target, make_save_file, &job);
}

// The index in files of the file called name; -1 when there is none.
int32_t file_index(const dir_entries &files, const std::string &name) {
    for (size_t i = 0; i < files.chains.size(); i++)
        if (same_name(files.entries.data() + i * ENTRY_BYTES, name.c_str())) return int32_t(i);
    return -1;
}

// Reads file k of files whole.
bool read_file_at(const uint8_t *save, const dir_entries &files, int32_t k,
                  std::vector<uint8_t> *data) {
    return read_file_data(save, files.entries.data() + size_t(k) * ENTRY_BYTES,
                          files.chains[size_t(k)], data);
}

// The save's icon drawn as a PNG: icon.sys, then the file it names as the
// normal icon, and nothing else of the save is read. A save without them,
// or whose icon can not be drawn, gets the placeholder and one line.
bool make_icon_picture(export_job *job, std::vector<uint8_t> *bytes) {
    const dir_entries &files = *job->files;
    std::vector<uint8_t> sys_bytes, icon_bytes, rgba;
    std::string why, icon_name;
    const int32_t sys_index = file_index(files, "icon.sys");
    icon_sys sys;
    if (sys_index < 0) {
        why = "it has no icon.sys";
    } else if (!read_file_at(job->save, files, sys_index, &sys_bytes)) {
        return false;
    } else if (icon_sys_read(sys_bytes.data(), sys_bytes.size(), &sys, &why)) {
        icon_name = sys.icon_names[ICON_NORMAL];
        const int32_t icon_index = file_index(files, icon_name);
        if (icon_index < 0 || icon_name.empty())
            why = "its icon file \"" + save_printable(icon_name) + "\" is not in the save";
        else if (icon_index == sys_index)
            icon_bytes = sys_bytes;
        else if (!read_file_at(job->save, files, icon_index, &icon_bytes))
            return false;
    }
    if (why.empty())
        icon_draw_save(sys_bytes, icon_bytes, &rgba, &why);
    else
        icon_placeholder(&rgba);
    if (!why.empty()) {
        fputs("Save \"", stderr);
        fputs(name_shown(job->save).c_str(), stderr);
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
bool export_icon(const uint8_t *save, int32_t s, const std::string &path,
                 const std::string &target) {
    dir_entries files, dirs;
    if (!read_save_entries(save, s, &files, &dirs)) return false;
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
        fputs(name_shown(save).c_str(), stderr);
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

// Reads the directory whose chain the walk followed as `chain` (the
// save's own, or a sub-directory's) with everything below it into *files.
// False after damage (line printed) or an interrupt.
bool read_tree(const uint8_t *save, int32_t chain, std::vector<save_file> *files) {
    dir_entries dir;
    if (!read_dir(save, chain, &dir)) return false;
    for (size_t i = 0; i < dir.chains.size(); i++) {
        const uint8_t *e = dir.entries.data() + i * ENTRY_BYTES;
        save_file f{};
        memcpy(f.entry, e, ENTRY_BYTES);
        if (entry_is_directory(e)) {
            if (!read_tree(save, dir.chains[i], &f.files)) return false;
        } else if (!read_file_data(save, e, dir.chains[i], &f.data)) {
            return false;
        }
        files->push_back(std::move(f));
    }
    return true;
}

size_t tree_files(const std::vector<save_file> &files) {
    size_t n = 0;
    for (const save_file &f : files) n += save_file_is_directory(f) ? tree_files(f.files) : 1;
    return n;
}

// Exports one save as the folder <folder>/<save>/ (the folder held open as
// all_folder, named `folder` in lines): written under a temporary name and
// synced, then put in place; an existing one is replaced only after the
// question (or with /f), by exchanging the two, and the old one removed.
bool export_folder(const uint8_t *save, int32_t s, const char *folder) {
    const std::string name = save_entry_name(save);
    const std::string shown = in_folder(folder, name) + "/";
    if (const char *why = save_name_problem(save + ENTRY_NAME, ENTRY_BYTES - ENTRY_NAME)) {
        damage_prefix(save);
        fprintf(stderr, "its name can not be a folder's name here: %s.\n", why);
        return false;
    }
    for (const std::string &done : state.written)
        if (done == shown) {
            damage_prefix(save);
            fprintf(stderr, "%s was written for another save of this run.\n", shown.c_str());
            return false;
        }
    bool replace = folder_entry_exists(all_folder, name);
    if (replace && !settings.force &&
        !ask_yes_no("Folder %s exists. Replace it?[y/n]", shown.c_str()))
        return false;
    save_dir held{};
    memcpy(held.entry, save, ENTRY_BYTES);
    if (!read_tree(save, walk_save_chain(*state.walk, s), &held.files)) return false;
    folder_out out;
    std::string why;
    bool exists = false;
    if (!folder_write(all_folder, name, held, &out, &why) ||
        !folder_commit(&out, replace, &exists, &why)) {
        damage_prefix(save);
        if (exists)
            fprintf(stderr, "%s appeared meanwhile; it is kept.\n", shown.c_str());
        else
            fprintf(stderr, "can not write %s: %s.\n", shown.c_str(), why.c_str());
        return false;
    }
    state.written.push_back(shown);
    const size_t files = tree_files(held.files);
    const uint64_t bytes = save_data_bytes(held.files);
    fputs(name_shown(save).c_str(), stdout);
    printf(": %zu file%s, %llu byte%s -> %s\n", files, files == 1 ? "" : "s",
           (unsigned long long)bytes, bytes == 1 ? "" : "s", shown.c_str());
    fflush(stdout);
    return true;
}

// The index among a directory's entries of part `name`, or -1.
int32_t entry_named(const dir_entries &dir, const std::string &name) {
    for (size_t i = 0; i < dir.chains.size(); i++)
        if (save_entry_name(dir.entries.data() + i * ENTRY_BYTES) == name) return int32_t(i);
    return -1;
}

// SAVE/PATH: reads the directories on the path and the one file's clusters,
// and writes the file (to standard output with /c, else under its own name
// or the name given).
int16_t export_one_file(const uint8_t *save, int32_t s) {
    const std::string shown = save_printable(settings.file_name);
    uint8_t at[ENTRY_BYTES];
    memcpy(at, save, ENTRY_BYTES);
    int32_t chain = walk_save_chain(*state.walk, s);
    for (size_t k = 1; k < file_parts.size(); k++) {
        dir_entries dir;
        if (!read_dir(save, chain, &dir)) return 1;
        const int32_t i = entry_named(dir, file_parts[k]);
        const uint8_t *e = i < 0 ? nullptr : dir.entries.data() + size_t(i) * ENTRY_BYTES;
        const bool last = k + 1 == file_parts.size();
        if (!e || (!last && !entry_is_directory(e))) {
            fprintf(stderr, "There is no file \"%s\" on the card.\n", shown.c_str());
            return 1;
        }
        if (last && entry_is_directory(e)) {
            fprintf(stderr, "\"%s\" is a directory, not a file.\n", shown.c_str());
            return 1;
        }
        memcpy(at, e, ENTRY_BYTES);
        chain = dir.chains[size_t(i)];
    }
    std::vector<uint8_t> data;
    if (!read_file_data(save, at, chain, &data)) return 1;
    if (to_stdout) {
        if (!put(data.data(), data.size(), stdout)) return 1; // the frame names the failure
        return 0;
    }
    const std::string path = settings.output_name ? settings.output_name : file_parts.back();
    if (tool_refuses_port_file(path.c_str())) return 1;
    replace_file out{};
    if (tool_replace_open(&out, path.c_str()) != 0) return 1;
    int16_t r = put(data.data(), data.size(), out.file) ? 0 : REPLACE_WRITE_FAILED;
    if (r == 0) r = replace_commit(&out);
    if (r == REPLACE_RENAME_REFUSED) {
        replace_tell_kept(path.c_str());
        return 1;
    }
    if (r != 0) {
        replace_discard(&out);
        fprintf(stderr, "Can not write \"%s\".\n", path.c_str());
        return 1;
    }
    FILE *report = replace_report_stream(&out);
    fprintf(report, "%s: %zu byte%s -> %s\n", shown.c_str(), data.size(),
            data.size() == 1 ? "" : "s", path.c_str());
    fflush(report);
    return 0;
}

int16_t export_work(uint16_t base) {
    state.base = base;
    std::string root_error;
    const int16_t root = mcfs_root_cluster(base, &root_error);
    fputs(root_error.c_str(), stderr);
    if (root < 0) return 1;
    // The one walk of the run: a save is exported only when its chains are
    // sound (one save: its own chains against each other and the bounds;
    // /a: the whole card's owner map), and every chain is read as the walk
    // followed it.
    static walk_result walk;
    state.walk = &walk;
    const char *wanted = settings.all ? nullptr : settings.file_name;
    walk_card(base, wanted ? WALK_ONE : WALK_SAVES, wanted, &walk);
    if (!file_parts.empty() && !walk.interrupted && !tool_interrupted() &&
        walk_find_save(walk, settings.file_name) < 0) {
        // No save whose own name holds the '/' (a card made elsewhere): the
        // name is a path in the save its first part names.
        wanted = file_parts[0].c_str();
        walk_card(base, WALK_ONE, wanted, &walk);
    } else {
        file_parts.clear();
    }
    if (walk.interrupted || tool_interrupted()) return 1;

    // A journal no recovery may replay is a fault too (the pending line
    // named it).
    int16_t result = walk.view.state != VIEW_JOURNAL_REFUSED ? 0 : 1;
    if (!walk.standard) {
        // Without the standard layout no chain can be followed: the walk's
        // lines say why.
        for (const walk_fault &f : walk.faults)
            if (f.kind != FAULT_JOURNAL) fprintf(stderr, "%s\n", f.text.c_str());
        return 1;
    }
    const std::vector<std::string> root_faults = walk_reader_lines(walk, WALK_NO_SAVE);
    for (const std::string &line : root_faults) {
        fprintf(stderr, "%s\n", line.c_str());
        result = 1;
    }
    const bool root_read = root_faults.empty();
    bool found = false;
    for (size_t s = 0; s < walk.saves.size(); s++) {
        const uint8_t *e = walk.saves[s].entry;
        if (wanted && !same_name(e, wanted)) continue;
        found = true;
        // A save left out for an interrupt fails the run; one that came
        // after the last save was written changes nothing.
        if (tool_interrupted()) {
            result = 1;
            break;
        }
        const std::vector<std::string> faults = walk_reader_lines(walk, int32_t(s));
        for (const std::string &line : faults) {
            damage_prefix(e);
            fprintf(stderr, "%s\n", line.c_str());
        }
        if (faults.empty() && walk_save_chain(walk, int32_t(s)) < 0)
            tell_unfollowed(e, "/" + save_printable(save_entry_name(e)));
        if (!faults.empty() || walk_save_chain(walk, int32_t(s)) < 0) {
            result = 1;
            if (wanted) break;
            continue;
        }
        if (!file_parts.empty()) {
            result = export_one_file(e, int32_t(s));
            break;
        }
        if (as_folders) {
            const char *folder = settings.all ? settings.file_name : settings.output_name;
            if (!export_folder(e, int32_t(s), folder ? folder : ".")) result = 1;
            if (wanted) break;
            continue;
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
        if (!name_fits(e, path) || !(graphic ? export_icon(e, int32_t(s), path, target)
                                             : export_save(e, int32_t(s), path, target)))
            result = 1;
        if (wanted) break;
    }
    if (wanted && !found && root_read)
        fprintf(stderr, "There is no save \"%s\" on the card.\n", wanted);
    // With /a an empty card is a complete run, but one that says so.
    if (!wanted && !found && root_read) printf("There are no saves on the card.\n");
    if (wanted && !found) result = 1;
    state.walk = nullptr;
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
    const int16_t result = export_work(run->base);
    for (const std::string &note : view.notes) fprintf(stderr, "%s\n", note.c_str());
    view_use(nullptr);
    if (all_folder >= 0) close(all_folder);
    all_folder = -1;
    return result;
}

// With /a the one name is the folder; without it the save, then the file.
// /c writes one file of a save alone; /d writes folders, not .max files.
bool smexport_plain_ok() {
    if (as_folders && (settings.max_format || graphic)) return false;
    if (to_stdout && (settings.all || as_folders || settings.max_format || graphic ||
                      settings.output_name ||
                      !settings.file_name || !strchr(settings.file_name, '/')))
        return false;
    return settings.all ? settings.output_name == nullptr : settings.file_name != nullptr;
}

bool folder_takes_files(const std::string &folder);

// Opens the folder that takes this run's files or folders once, for the
// whole run; false with the lines said.
bool open_run_folder(const char *folder) {
    struct stat st {};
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
        if (all_folder >= 0) return true;
        why = errno;
    }
    fprintf(stderr, "Can not open folder \"%s\".\n", folder);
    tell_reason(why, "It can not be opened.");
    return false;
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
    if (graphic && settings.max_format) {
        fputs("/g writes a picture and /m a save file: give one of them.\n", stderr);
        return 1;
    }
    file_parts.clear();
    if (!settings.all && strchr(settings.file_name, '/')) {
        // One file of a save: its path is checked before the card is
        // touched, and so is the file it goes to.
        std::string why;
        if (as_folders || graphic || !save_path_split(settings.file_name, &file_parts, &why)) {
            if (why.empty()) why = as_folders ? "/d writes whole saves" : "/g draws a save's icon";
            fprintf(stderr, "\"%s\" names no file of a save: %s.\n",
                    save_printable(settings.file_name).c_str(), why.c_str());
            return 1;
        }
        if (to_stdout) return 0;
        const std::string name = settings.output_name ? settings.output_name : file_parts.back();
        if (output_can_be_made(name.c_str())) return 0;
        fprintf(stderr, "Can not open file \"%s\".\n", name.c_str());
        tell_reason(output_refusal(name.c_str()), "It can not be written.");
        return 1;
    }
    if (as_folders) {
        const char *folder = settings.all ? settings.file_name : settings.output_name;
        return open_run_folder(folder ? folder : ".") ? 0 : 1;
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
    return open_run_folder(settings.file_name ? settings.file_name : ".") ? 0 : 1;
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

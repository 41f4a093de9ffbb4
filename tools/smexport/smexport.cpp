// smexport: writes save directories of the card's root as .psu files, one
// save or all of them, reading only the clusters those saves occupy.
//
// A .psu file is a run of 512-byte directory entries in the card's layout:
// the save directory's own entry (its length the number of entries that
// follow), "." and "..", then each file's entry followed by its data, padded
// with zero bytes to a multiple of 1024.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "adapter.h"
#include "fatcache.h"
#include "flash.h"
#include "frame.h"
#include "mcfs.h"
#include "replace.h"

namespace {

const char *const usage_lines[] = {
    "/b : Bidirectional mode.\n",
    "/f : Replace existing files without asking.\n",
    "/a : Every save of the card, each as <folder>/<save>.psu.\n",
    nullptr,
};

// What one run works with. The chain's bitmap is large, so the state is
// static rather than on the stack.
struct export_state {
    uint16_t base;
    fat_cache cache;
    mcfs_chain chain;
    uint8_t buffer[1056];             // one cluster (and the spare bytes passing through)
    std::vector<std::string> written; // outputs of this run, so none is written twice
};
export_state state{};

using entry_list = std::vector<uint8_t>; // 512-byte entries, one after another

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

// The .psu contents of one save after its first three entries: each file's
// entry, data and padding. 0 when all was written; -1 after damage (line
// printed) or an interrupt; -2 when writing failed.
int16_t write_files(const uint8_t *save, const entry_list &files, FILE *out) {
    static const uint8_t zeros[MCFS_CLUSTER_BYTES] = {};
    for (size_t i = 0; i < files.size(); i += ENTRY_BYTES) {
        const uint8_t *file = files.data() + i;
        if (!put(file, ENTRY_BYTES, out)) return -2;
        const uint32_t length = entry_length(file);
        if (length == 0) continue;
        uint32_t left = length;
        mcfs_chain_result r =
            mcfs_chain_start(&state.chain, state.base, &state.cache, entry_first_cluster(file));
        for (;;) {
            if (r != CHAIN_STEP_OK) {
                chain_damage(save, file, r);
                return -1;
            }
            if (tool_interrupted() || !read_current(save, file)) return -1;
            const uint32_t n = left < MCFS_CLUSTER_BYTES ? left : MCFS_CLUSTER_BYTES;
            if (!put(state.buffer, n, out)) return -2;
            left -= n;
            if (left == 0) break;
            r = mcfs_chain_next(&state.chain);
            if (r == CHAIN_STEP_END) {
                damage_prefix(save);
                fputs("the chain of ", stderr);
                put_what(file);
                fprintf(stderr, " ends at cluster %ld after %lu of its %lu bytes.\n",
                        long(state.chain.cluster), (unsigned long)(length - left),
                        (unsigned long)length);
                return -1;
            }
        }
        if (!put(zeros, (MCFS_CLUSTER_BYTES - length % MCFS_CLUSTER_BYTES) % MCFS_CLUSTER_BYTES,
                 out))
            return -2;
    }
    return 0;
}

// The save's own entry, "." and "..".
bool write_head(const uint8_t *save, size_t file_count, FILE *out) {
    uint8_t head[3 * ENTRY_BYTES] = {};
    memcpy(head, save, ENTRY_BYTES);
    const auto entries = uint32_t(file_count + 2);
    for (int i = 0; i < 4; i++) head[ENTRY_LENGTH + i] = uint8_t(entries >> (8 * i));
    for (int k = 1; k <= 2; k++) {
        uint8_t *dot = head + k * ENTRY_BYTES;
        dot[0] = uint8_t(MODE_NEW_DIRECTORY & 0xFF);
        dot[1] = uint8_t(MODE_NEW_DIRECTORY >> 8);
        memcpy(dot + ENTRY_CREATED, save + ENTRY_CREATED, ENTRY_TIME_BYTES);
        memcpy(dot + ENTRY_MODIFIED, save + ENTRY_CREATED,
               ENTRY_TIME_BYTES); // the creation time too
        memcpy(dot + ENTRY_NAME, "..", size_t(k));
    }
    return put(head, sizeof head, out);
}

// Exports one save (its entry from the root) into path. True when the file
// was written.
bool export_save(const uint8_t *save, const std::string &path) {
    const auto count = int32_t(entry_length(save));
    if (count < 2) {
        damage_prefix(save);
        fprintf(stderr, "its entry gives %ld %s.\n", long(count), count == 1 ? "entry" : "entries");
        return false;
    }
    entry_list entries, files;
    if (!read_directory(entry_first_cluster(save), count, nullptr, save, &entries)) return false;
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (is_dot_name(e) || !entry_in_use(e)) continue;
        if (entry_is_directory(e)) {
            damage_prefix(save);
            fputs("it holds the sub-directory \"", stderr);
            put_name_line_safe(e, stderr);
            fputs("\", which a .psu file can not hold.\n", stderr);
            return false;
        }
        files.insert(files.end(), e, e + ENTRY_BYTES);
    }

    for (const std::string &done : state.written) {
        if (done == path) {
            damage_prefix(save);
            fprintf(stderr, "%s was written for another save of this run.\n", path.c_str());
            return false;
        }
    }
    if (tool_refuses_port_file(path.c_str())) return false;
    replace_file out{};
    const int16_t opened = tool_replace_open(&out, path.c_str());
    if (opened == 1) fputc('\n', stderr);
    if (opened != 0) return false;
    const size_t file_count = files.size() / ENTRY_BYTES;
    int16_t r = write_head(save, file_count, out.file) ? write_files(save, files, out.file) : -2;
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

    uint64_t bytes = 0;
    for (size_t i = 0; i < files.size(); i += ENTRY_BYTES) bytes += entry_length(files.data() + i);
    FILE *report = replace_report_stream(&out);
    put_name_line_safe(save, report);
    fprintf(report, ": %zu file%s, %llu byte%s -> %s\n", file_count, file_count == 1 ? "" : "s",
            (unsigned long long)bytes, bytes == 1 ? "" : "s", path.c_str());
    fflush(report); // each line shows as soon as its file is in place
    return true;
}

// The file name a save gets: its name with every '/' and control character
// replaced by '_' (an empty name becomes "_"), then ".psu". Prints the note
// when the name had to change.
std::string file_name_for(const uint8_t *save) {
    std::string name(name_of(save), size_t(name_length(save)));
    bool changed = name.empty();
    for (char &c : name) {
        const auto u = uint8_t(c);
        if (u == '/' || u < 0x20 || u == 0x7F) {
            c = '_';
            changed = true;
        }
    }
    if (name.empty()) name = "_";
    name += ".psu";
    if (changed) {
        fputs("Note: the save \"", stderr);
        put_name_line_safe(save, stderr);
        fprintf(stderr, "\" is written as %s, since its name can not be a file name.\n",
                name.c_str());
    }
    return name;
}

std::string in_folder(const char *folder, const std::string &name) {
    if (!folder) return name;
    std::string path = folder;
    if (path.back() != '/') path += '/';
    return path + name;
}

int16_t export_work(uint16_t base) {
    state.base = base;
    const int16_t root = mcfs_root_cluster(base);
    if (root < 0) return 1;
    entry_list root_entries;
    const char *wanted = settings.all ? nullptr : settings.file_name;
    const bool root_read = read_directory(uint32_t(root), -1, wanted, nullptr, &root_entries);
    if (tool_interrupted()) return 1;

    int16_t result = root_read ? 0 : 1;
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
        std::string path;
        if (settings.all)
            path = in_folder(settings.file_name, file_name_for(e));
        else
            path = settings.output_name ? settings.output_name : file_name_for(e);
        if (!export_save(e, path)) result = 1;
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
    const int16_t format = mcfs_check_format(run->base, false);
    if (format == MCFS_NOT_FORMAT) tool_close_adapter(run);
    if (format < 0) return 1;
    if (fat_cache_init(&state.cache, 4) < 0) {
        fprintf(stderr, "Can not allocate memory (%d)\n", int(sizeof(fat_cache_slot)));
        return 1;
    }
    const int16_t result = export_work(run->base);
    fat_cache_release(&state.cache);
    return result;
}

// With /a the one name is the folder; without it the save, then the file.
bool smexport_plain_ok() {
    return settings.all ? settings.output_name == nullptr : settings.file_name != nullptr;
}

// Whether a named output could be made: it is no folder, and when it is not
// there (nor a dangling link) its folder is.
bool output_can_be_made(const char *name) {
    if (*name == '\0') return false;
    struct stat st {};
    if (stat(name, &st) == 0) return !S_ISDIR(st.st_mode);
    if (lstat(name, &st) == 0) return true; // a dangling link: its target is made
    const char *slash = strrchr(name, '/');
    if (!slash) return true;
    const std::string folder(name, size_t(slash - name) + 1); // "/" for /x.psu
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The folder of /a must be there before the card is touched, and a named
// output that no file can take (an empty name, a folder, a name in a folder
// that is not there) is refused then too.
int16_t smexport_file_step(tool_run *) {
    struct stat st {};
    if (!settings.all) {
        const char *name = settings.output_name;
        if (!name || output_can_be_made(name)) return 0;
        fprintf(stderr, "Can not open file \"%s\".\n", name);
        // Refused here: a folder, or a name whose folder is not there.
        tell_reason(*name != '\0' && stat(name, &st) == 0 ? EISDIR : ENOENT, "");
        return 1;
    }
    if (!settings.file_name) return 0;
    const bool there = stat(settings.file_name, &st) == 0;
    if (there && S_ISDIR(st.st_mode)) return 0;
    const int why = there ? ENOTDIR : errno;
    fprintf(stderr, "Can not open folder \"%s\".\n", settings.file_name);
    tell_reason(why, "It can not be opened.");
    return 1;
}

const tool_def smexport_tool = {
    .letters = "bfa",
    .usage = "Usage: %1$s [/b] [/f] <save> [<file>]\n       %1$s [/b] [/f] /a [<folder>]\n",
    .usage_lines = usage_lines,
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

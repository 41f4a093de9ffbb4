#include "savelist.h"

#include <algorithm>
#include <cstring>

#include "flash.h"
#include "icontitle.h"
#include "save.h"

namespace {

struct walk_state {
    uint16_t base;
    fat_cache *cache;
    mcfs_chain chain;
    uint8_t buffer[CLUSTER_SIZE + 64]; // a cluster; the first page's spare bytes pass through
    bool with_icons;
};
walk_state state{};

void set_damage(save_damage *d, int16_t what, int32_t cluster, const uint8_t *file) {
    d->what = what;
    d->cluster = cluster;
    d->file = file ? std::string(name_of(file), size_t(name_length(file))) : std::string();
}

constexpr int64_t FROM_FIRST_ENTRY = -1;

// Reads the entries of a directory from its first cluster: up to `count`
// entries (FROM_FIRST_ENTRY: the length of its first entry, as the root's
// "." gives it) or an entry of mode 0xFFFF, then follows the rest of its chain
// without reading it, counting its clusters into *clusters. False after
// damage (in *damage).
bool read_directory(uint32_t first, int64_t count, std::vector<uint8_t> *entries, int32_t *clusters,
                    save_damage *damage) {
    mcfs_chain_result r = mcfs_chain_start(&state.chain, state.base, state.cache, first);
    int64_t got = 0;
    bool reading = count != 0;
    for (;;) {
        if (r == CHAIN_STEP_END) break;
        if (r != CHAIN_STEP_OK) {
            set_damage(damage, r, state.chain.cluster, nullptr);
            *clusters = state.chain.clusters;
            return false;
        }
        if (reading) {
            if (!mcfs_read_cluster(state.base, state.buffer, state.chain.cluster)) {
                set_damage(damage, SAVE_DATA_READ_FAILED, state.chain.cluster, nullptr);
                *clusters = state.chain.clusters;
                return false;
            }
            for (int j = 0; j < 2 && reading; j++) {
                const uint8_t *e = state.buffer + ENTRY_BYTES * j;
                if (ends_directory(e)) {
                    reading = false;
                    break;
                }
                if (count == FROM_FIRST_ENTRY) count = entry_length(e);
                entries->insert(entries->end(), e, e + ENTRY_BYTES);
                if (++got >= count) reading = false;
            }
        }
        r = mcfs_chain_next(&state.chain);
    }
    *clusters = state.chain.clusters;
    return true;
}

// Counts the clusters of a file's chain (none for an empty file without a
// cluster); with title, also reads its first cluster as an icon.sys.
bool count_file(const uint8_t *file, save_summary *save, bool title) {
    const uint32_t first = entry_first_cluster(file);
    if (entry_length(file) == 0 && first == EMPTY_FILE_CLUSTER) return true;
    mcfs_chain_result r = mcfs_chain_start(&state.chain, state.base, state.cache, first);
    bool first_cluster = true;
    for (; r == CHAIN_STEP_OK; r = mcfs_chain_next(&state.chain)) {
        if (first_cluster && title) {
            if (!mcfs_read_cluster(state.base, state.buffer, state.chain.cluster)) {
                set_damage(&save->damage, SAVE_DATA_READ_FAILED, state.chain.cluster, file);
                return false;
            }
            const uint32_t length = entry_length(file);
            const uint32_t held = length < CLUSTER_SIZE ? length : CLUSTER_SIZE;
            save->has_title = icon_sys_title(state.buffer, held, &save->title);
            if (state.with_icons) save->icon_sys.assign(state.buffer, state.buffer + held);
        }
        first_cluster = false;
    }
    save->clusters += state.chain.clusters;
    if (r == CHAIN_STEP_END) return true;
    set_damage(&save->damage, r, state.chain.cluster, file);
    return false;
}

// Reads a file's data whole into *data. False with *why.
bool read_file_data(const uint8_t *file, std::vector<uint8_t> *data, std::string *why) {
    const uint32_t length = entry_length(file);
    data->clear();
    if (length == 0) return true;
    if (length > SAVE_ICON_MAX_BYTES) {
        *why = "it is " + std::to_string(length) + " bytes long, longer than an icon can be";
        return false;
    }
    uint32_t left = length;
    mcfs_chain_result r =
        mcfs_chain_start(&state.chain, state.base, state.cache, entry_first_cluster(file));
    for (; r == CHAIN_STEP_OK && left > 0; r = mcfs_chain_next(&state.chain)) {
        if (!mcfs_read_cluster(state.base, state.buffer, state.chain.cluster)) {
            *why = "can not read its cluster " + std::to_string(state.chain.cluster) + " (page " +
                   std::to_string(mcfs_cluster_page(state.chain.cluster)) + ")";
            return false;
        }
        const uint32_t n = left < CLUSTER_SIZE ? left : CLUSTER_SIZE;
        data->insert(data->end(), state.buffer, state.buffer + n);
        left -= n;
    }
    if (left == 0) return true;
    *why = "its chain ends after " + std::to_string(length - left) + " of its " +
           std::to_string(length) + " bytes";
    return false;
}

// The save's normal icon, named by its icon.sys, among its entries.
void read_icon(const std::vector<uint8_t> &entries, save_summary *save) {
    if (save->icon_sys.size() < ICON_SYS_NORMAL_ICON + ICON_SYS_NAME_BYTES ||
        memcmp(save->icon_sys.data(), "PS2D", 4) != 0)
        return; // the icon.sys reader says why
    const char *name = reinterpret_cast<const char *>(save->icon_sys.data() + ICON_SYS_NORMAL_ICON);
    const size_t length = strnlen(name, ICON_SYS_NAME_BYTES);
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (!entry_in_use(e) || entry_is_directory(e) || size_t(name_length(e)) != length ||
            memcmp(name_of(e), name, length) != 0)
            continue;
        std::string why;
        if (!read_file_data(e, &save->icon, &why)) {
            save->icon.clear();
            save->icon_problem =
                "its icon file \"" + save_printable(std::string(name, length)) + "\": " + why;
        }
        return;
    }
    save->icon_problem =
        "its icon file \"" + save_printable(std::string(name, length)) + "\" is not in the save";
}

void summarise(save_summary *save) {
    std::vector<uint8_t> entries;
    int32_t dir_clusters = 0;
    const bool dir_ok =
        read_directory(entry_first_cluster(save->entry), int32_t(entry_length(save->entry)),
                       &entries, &dir_clusters, &save->damage);
    save->clusters = dir_clusters;
    if (!dir_ok) return;
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (!entry_in_use(e) || is_dot_name(e)) continue;
        if (entry_is_directory(e)) {
            // A sub-directory's own clusters; what it holds is not read.
            std::vector<uint8_t> unused;
            int32_t sub_clusters = 0;
            save_damage d;
            if (!read_directory(entry_first_cluster(e), 0, &unused, &sub_clusters, &d)) {
                set_damage(&save->damage, d.what, d.cluster, e);
                return;
            }
            save->clusters += sub_clusters;
            continue;
        }
        const bool icon = name_length(e) == 8 && memcmp(name_of(e), "icon.sys", 8) == 0;
        if (!count_file(e, save, icon)) return;
    }
    if (state.with_icons) read_icon(entries, save);
}

bool name_before(const save_summary &a, const save_summary &b) {
    const int la = name_length(a.entry), lb = name_length(b.entry);
    const int c = memcmp(name_of(a.entry), name_of(b.entry), size_t(la < lb ? la : lb));
    return c != 0 ? c < 0 : la < lb;
}

} // namespace

bool mcfs_count_free(uint16_t base, fat_cache *cache, int32_t *free_clusters,
                     int32_t *failed_cluster) {
    int32_t good = 0, free_count = 0;
    for (int32_t n = 0; n < MCFS_ALLOC_END && good < MCFS_USABLE_CLUSTERS; n++) {
        uint32_t v = 0;
        if (fat_entry(cache, base, int16_t(n), &v) < 0) {
            *failed_cluster = n;
            return false;
        }
        if (v == FAT_BAD) continue;
        good++;
        if (!(v & FAT_IN_USE)) free_count++;
    }
    *free_clusters = free_count;
    return true;
}

void mcfs_list_saves(uint16_t base, fat_cache *cache, int32_t root, save_list *list,
                     bool with_icons) {
    state.base = base;
    state.cache = cache;
    state.with_icons = with_icons;
    list->saves.clear();
    std::vector<uint8_t> entries;
    int32_t root_clusters = 0;
    read_directory(uint32_t(root), FROM_FIRST_ENTRY, &entries, &root_clusters, &list->root_damage);
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (!entry_is_save(e)) continue;
        save_summary save;
        memcpy(save.entry, e, ENTRY_BYTES);
        summarise(&save);
        list->saves.push_back(save);
    }
    std::stable_sort(list->saves.begin(), list->saves.end(), name_before);
    list->free_known =
        mcfs_count_free(base, cache, &list->free_clusters, &list->table_failed_cluster);
}

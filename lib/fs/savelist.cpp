#include "savelist.h"

#include <algorithm>
#include <cstring>

#include "flash.h"
#include "icontitle.h"
#include "save.h"

namespace {

struct list_state {
    uint16_t base;
    const walk_result *walk;
    uint8_t buffer[CLUSTER_SIZE + 64]; // a cluster; the first page's spare bytes pass through
    bool with_icons;
};
list_state state{};

std::string unread_line(int32_t n, const uint8_t *file) {
    return "can not read cluster " + std::to_string(n) + " (page " +
           std::to_string(mcfs_cluster_page(n)) + ") of file \"" +
           save_printable(save_entry_name(file)) + "\".";
}

// Reads a file's data whole into *data from its chain's clusters. False
// with *why.
bool read_file_data(const uint8_t *file, int32_t chain, std::vector<uint8_t> *data,
                    std::string *why) {
    const uint32_t length = entry_length(file);
    data->clear();
    if (length == 0) return true;
    if (length > SAVE_ICON_MAX_BYTES) {
        *why = "it is " + std::to_string(length) + " bytes long, longer than an icon can be";
        return false;
    }
    uint32_t left = length;
    for (int32_t n : state.walk->chains[size_t(chain)].clusters) {
        if (left == 0) break;
        if (!mcfs_read_cluster(state.base, state.buffer, n)) {
            *why = "can not read its cluster " + std::to_string(n) + " (page " +
                   std::to_string(mcfs_cluster_page(n)) + ")";
            return false;
        }
        const uint32_t k = left < CLUSTER_SIZE ? left : CLUSTER_SIZE;
        data->insert(data->end(), state.buffer, state.buffer + k);
        left -= k;
    }
    if (left == 0) return true;
    *why = "its chain ends after " + std::to_string(length - left) + " of its " +
           std::to_string(length) + " bytes";
    return false;
}

// The save's normal icon, named by its icon.sys, among its entries.
void read_icon(const std::vector<uint8_t> &entries, int32_t dir, save_summary *save) {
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
        const int32_t chain = walk_entry_chain(*state.walk, dir, int32_t(i / ENTRY_BYTES));
        if (chain < 0 || !read_file_data(e, chain, &save->icon, &why)) {
            save->icon.clear();
            save->icon_problem =
                "its icon file \"" + save_printable(std::string(name, length)) + "\": " + why;
        }
        return;
    }
    save->icon_problem =
        "its icon file \"" + save_printable(std::string(name, length)) + "\" is not in the save";
}

// The save's clusters: its directory's chain, and the chains of the
// entries it holds (of a sub-directory its own clusters; what that holds
// is not counted); the title from its icon.sys.
void summarise(save_summary *save) {
    const walk_result &walk = *state.walk;
    save->damaged = !walk_reader_lines(walk, save->save).empty();
    const int32_t dir = walk_save_chain(walk, save->save);
    if (dir < 0) {
        save->damaged = true;
        return;
    }
    save->clusters = int32_t(walk.chains[size_t(dir)].clusters.size());
    std::vector<uint8_t> entries;
    int32_t failed = 0;
    if (!walk_read_dir(state.base, walk, dir, &entries, &failed)) {
        save->damaged = true;
        return;
    }
    for (size_t i = 0; i < entries.size(); i += ENTRY_BYTES) {
        const uint8_t *e = entries.data() + i;
        if (!entry_in_use(e) || is_dot_name(e)) continue;
        const int32_t chain = walk_entry_chain(walk, dir, int32_t(i / ENTRY_BYTES));
        if (chain < 0) continue;
        const std::vector<int32_t> &clusters = walk.chains[size_t(chain)].clusters;
        save->clusters += int32_t(clusters.size());
        const bool icon =
            !entry_is_directory(e) && name_length(e) == 8 && memcmp(name_of(e), "icon.sys", 8) == 0;
        if (!icon || clusters.empty()) continue;
        if (!mcfs_read_cluster(state.base, state.buffer, clusters[0])) {
            save->unread = unread_line(clusters[0], e);
            save->unread_cluster = clusters[0];
            save->damaged = true;
            return;
        }
        const uint32_t length = entry_length(e);
        const uint32_t held = length < CLUSTER_SIZE ? length : CLUSTER_SIZE;
        save->has_title = icon_sys_title(state.buffer, held, &save->title);
        if (state.with_icons) save->icon_sys.assign(state.buffer, state.buffer + held);
    }
    if (state.with_icons && !save->damaged) read_icon(entries, dir, save);
}

bool name_before(const save_summary &a, const save_summary &b) {
    const int la = name_length(a.entry), lb = name_length(b.entry);
    const int c = memcmp(name_of(a.entry), name_of(b.entry), size_t(la < lb ? la : lb));
    // When one name begins the other, the shorter comes first: AB before ABC. Equal names give
    // false, as a sort's ordering requires.
    return c != 0 ? c < 0 : la < lb;
}

} // namespace

bool mcfs_count_free(uint16_t base, fat_cache *cache, int32_t *free_clusters,
                     int32_t *failed_cluster) {
    int32_t good = 0, free_count = 0;
    // Bad clusters don't count towards the usable total, so each one makes the scan look one entry
    // further, at most to the end of the allocatable range.
    for (int32_t n = 0; n < MCFS_ALLOC_END && good < MCFS_USABLE_CLUSTERS; n++) {
        uint32_t v = 0;
        // A failed table read leaves *free_clusters unwritten, so callers must go by the return
        // value.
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

void mcfs_list_saves(uint16_t base, const walk_result &walk, fat_cache *cache, save_list *list,
                     bool with_icons) {
    state.base = base;
    state.walk = &walk;
    state.with_icons = with_icons;
    list->saves.clear();
    for (size_t s = 0; s < walk.saves.size(); s++) {
        save_summary save;
        memcpy(save.entry, walk.saves[s].entry, ENTRY_BYTES);
        save.save = int32_t(s);
        summarise(&save);
        list->saves.push_back(save);
    }
    std::stable_sort(list->saves.begin(), list->saves.end(), name_before);
    list->free_known =
        mcfs_count_free(base, cache, &list->free_clusters, &list->table_failed_cluster);
    state.walk = nullptr;
}

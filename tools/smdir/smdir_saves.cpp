#include "smdir_saves.h"

#include <ctime>
#include <unistd.h>
#include <vector>

#include "flash.h"
#include "pageview.h"
#include "walk.h"
#include "savelist.h"
#include "smdir_walk.h"
#include "undelete.h"

namespace {

save_list list;

std::string number(long n) {
    return std::to_string(n);
}

} // namespace

void smdir_hold_unread(const save_summary &s) {
    if (s.unread.empty()) return;
    smdir_hold_line(SMDIR_OWN_READ, "Save \"" + name_shown(s.entry) + "\": " + s.unread,
                    mcfs_cluster_page(s.unread_cluster));
}

void smdir_hold_table_failure(int32_t cluster) {
    smdir_hold_line(SMDIR_OWN_READ,
                    "Can not read the allocation table entry of cluster " + number(cluster) +
                        " (page " + number(mcfs_table_page(cluster)) + ").",
                    mcfs_table_page(cluster));
}

namespace {

// A name as the listing shows it: on a terminal control bytes as '?'.
std::string shown_name(const uint8_t *entry, bool safe) {
    std::string name(name_of(entry), size_t(name_length(entry)));
    // Bytes from 0x80 up are left alone, so UTF-8 sequences survive and still measure correctly.
    if (safe)
        for (char &c : name)
            if (uint8_t(c) < 0x20 || uint8_t(c) == 0x7F) c = '?';
    return name;
}

// The marks of a protected save (P) and a hidden one (H), in a column of
// their own after two spaces; nothing for a save with neither.
void put_marks(const uint8_t *entry, FILE *out) {
    const uint16_t mode = uint16_t(entry[ENTRY_MODE] | entry[ENTRY_MODE + 1] << 8);
    if (!(mode & (MODE_PROTECTED | MODE_HIDDEN))) return;
    fputs(mode & MODE_PROTECTED ? "  P" : "   ", out);
    if (mode & MODE_HIDDEN) fputc('H', out);
}

// Pads by terminal columns because a printf field width counts bytes. Text already at or over the
// width gets no spaces.
void put_padded(const std::string &text, size_t width, FILE *out) {
    fwrite(text.data(), 1, text.size(), out);
    for (size_t w = display_width(text); w < width; w++) fputc(' ', out);
}

// The halfwidth forms from 0xFF61 fall between the last two ranges and so stay one column.
bool wide(uint32_t c) {
    return (c >= 0x1100 && c <= 0x115F) || (c >= 0x2E80 && c <= 0xA4CF && c != 0x303F) ||
           (c >= 0xAC00 && c <= 0xD7A3) || (c >= 0xF900 && c <= 0xFAFF) ||
           (c >= 0xFE30 && c <= 0xFE4F) || (c >= 0xFF00 && c <= 0xFF60) ||
           (c >= 0xFFE0 && c <= 0xFFE6);
}

// Pads each column of the rows to its widest cell (the last column not).
void put_rows(const std::vector<std::vector<std::string>> &rows, FILE *out) {
    std::vector<size_t> width;
    for (const auto &row : rows)
        for (size_t c = 0; c < row.size(); c++) {
            if (width.size() <= c) width.push_back(0);
            width[c] = std::max(width[c], display_width(row[c]));
        }
    for (const auto &row : rows) {
        for (size_t c = 0; c < row.size(); c++) {
            if (c + 1 == row.size()) {
                fputs(row[c].c_str(), out);
                break;
            }
            put_padded(row[c], width[c], out);
            fputs("  ", out);
        }
        fputc('\n', out);
    }
}

walk_result walk; // large: the whole card's table and owner map

// A card's time (Japan time, as consoles keep it) in the local time zone;
// values that name no moment as they are stored.
std::string local_time(const mcfs_time &t) {
    char text[64];
    int64_t moment = 0;
    struct tm local {};
    if (mcfs_time_unix(t, &moment)) {
        const auto when = time_t(moment);
        if (localtime_r(&when, &local)) {
            snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                     local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
            return text;
        }
    }
    snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", int(t.year), t.month, t.day,
             t.hour, t.minute, t.second);
    return text;
}

} // namespace

std::string smdir_local_time(const mcfs_time &t) {
    return local_time(t);
}

bool smdir_read_saves(uint16_t base, save_list *saves, bool with_icons) {
    std::string root_error;
    const int16_t root = mcfs_root_cluster(base, &root_error);
    fputs(root_error.c_str(), stderr);
    if (root < 0) return false;
    fat_cache cache{};
    if (fat_cache_init(&cache, MCFS_TABLE_CLUSTERS) < 0) {
        fprintf(stderr, "Can not allocate memory (%d)\n", int(sizeof(fat_cache_slot)));
        return false;
    }
    // The run's one walk of every chain: the list takes each save's
    // clusters from it, its pages served rather than read again, and the
    // verdict names its faults.
    mcfs_list_saves(base, smdir_walk_card(base, WALK_SAVES), &cache, saves, with_icons);
    fat_cache_release(&cache);
    return true;
}

size_t display_width(const std::string &text) {
    size_t width = 0;
    for (size_t at = 0; at < text.size();) {
        const auto b = uint8_t(text[at]);
        // The lead byte gives the number of continuation bytes and the mask for its own bits. For
        // E3 81 82, extra is 2 and the mask 0x0F, so c goes 0x3, 0xC1, 0x3042, which is wide and
        // adds 2.
        int extra = b < 0xC0 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        uint32_t c = extra == 0 ? b : b & (0x3F >> extra);
        at++;
        if (b >= 0x80 && b < 0xC0) continue; // a stray continuation byte
        // Stops at the end of the text or at a byte that continues nothing, so a cut-off sequence
        // counts as one character and the next byte is decoded afresh.
        for (; extra > 0 && at < text.size() && (uint8_t(text[at]) & 0xC0) == 0x80; extra--, at++)
            c = c << 6 | (uint8_t(text[at]) & 0x3F);
        width += wide(c) ? 2 : 1;
    }
    return width;
}

int16_t smdir_check_and_list_saves(uint16_t base, FILE *out, bool *not_memory_card) {
    if (smdir_check(base, false, not_memory_card) < 0) return 1;
    const int16_t listed = smdir_list_saves(base, out);
    return smdir_verdict(base, WALK_SAVES) != 0 ? 1 : listed;
}

int16_t smdir_list_saves(uint16_t base, FILE *out) {
    int16_t result = 0;
    if (!smdir_read_saves(base, &list, false)) return 1;
    const bool safe = isatty(fileno(out)) == 1;
    std::vector<std::string> names, titles;
    size_t name_width = 0, title_width = 0;
    for (const save_summary &s : list.saves) {
        names.push_back(shown_name(s.entry, safe));
        titles.push_back(s.has_title && !s.title.empty() ? s.title : "-");
        name_width = std::max(name_width, display_width(names.back()));
        title_width = std::max(title_width, display_width(titles.back()));
    }
    for (size_t i = 0; i < list.saves.size(); i++) {
        const save_summary &s = list.saves[i];
        put_padded(names[i], name_width, out);
        fputs("  ", out);
        put_padded(titles[i], title_width, out);
        if (!s.damaged)
            fprintf(out, "  %5ld KB  ", long(s.clusters) * MCFS_CLUSTER_BYTES / 1024);
        else
            fputs("      ? KB  ", out);
        fputs(local_time(entry_time(s.entry, ENTRY_MODIFIED)).c_str(), out);
        put_marks(s.entry, out);
        fputc('\n', out);
        // The walk's lines name what is wrong in a damaged save.
        if (s.damaged) {
            smdir_hold_unread(s);
            result = 1;
        }
    }
    if (list.free_known) {
        fprintf(out, "%ld KB free\n", long(list.free_clusters) * MCFS_CLUSTER_BYTES / 1024);
    } else {
        smdir_hold_table_failure(list.table_failed_cluster);
        result = 1;
    }
    return result;
}

int16_t smdir_list_deleted(uint16_t base, FILE *out) {
    // The one walk of the card: its table, who owns what, every page read
    // through its ECC and a pending journal.
    walk_card(base, WALK_CARD, nullptr, &walk);
    std::string failure;
    std::vector<undelete_slot> root;
    if (!walk.standard) {
        fputs("The card's file system is not laid out as a standard 8 MB card; its deleted saves "
              "are not judged.\n",
              stderr);
        return 1;
    }
    if (walk.chains.empty() || !undelete_dir_entries(&walk, 0, &root, &failure)) {
        fprintf(stderr, "%s\n",
                failure.empty() ? "Can not read the root directory." : failure.c_str());
        return 1;
    }
    // A pending journal was named by the format check (smdir_check).
    const bool safe = isatty(fileno(out)) == 1;
    std::vector<std::vector<std::string>> rows;
    int16_t result = 0;
    for (const undelete_slot &s : root) {
        if (!undelete_is_deleted(s) || !entry_is_directory(s.entry)) continue;
        undelete_plan plan;
        if (!undelete_judge(&walk, s.entry, int32_t(STD_ROOTDIR_CLUSTER), s.index, s.cluster,
                            undelete_shown_name(s.entry), &plan, &failure)) {
            fprintf(stderr, "%s\n", failure.c_str());
            result = 1;
            break;
        }
        std::vector<std::string> row;
        row.push_back(shown_name(s.entry, safe));
        row.push_back(plan.has_title && !plan.title.empty() ? plan.title : "-");
        char cell[64];
        if (plan.recoverable)
            snprintf(cell, sizeof cell, "%5ld KB", long(plan.clusters) * MCFS_CLUSTER_BYTES / 1024);
        else
            snprintf(cell, sizeof cell, "    ? KB");
        row.push_back(cell);
        row.push_back(local_time(entry_time(s.entry, ENTRY_MODIFIED)));
        row.push_back("slot " + std::to_string(s.index));
        std::string state = plan.recoverable ? "recoverable" : "lost: " + plan.reason;
        if (undelete_name_in_use(root, s.entry)) state += " (name in use)";
        row.push_back(state);
        rows.push_back(row);
    }
    put_rows(rows, out);
    if (rows.empty() && result == 0) fputs("No deleted saves in the root.\n", out);
    return result;
}

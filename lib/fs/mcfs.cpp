#include "mcfs.h"

#include <cstring>

#include "flash.h"
#include "pageview.h"
#include "save.h"

uint16_t get_le16(const uint8_t *bytes) {
    return uint16_t(bytes[0] | bytes[1] << 8);
}

int16_t mcfs_superblock_version(const uint8_t *page0) {
    if (memcmp(page0 + 9, "Memory Card", 11) != 0) return -1;
    int16_t v = 0;
    for (uint16_t i = 16; i < PAGE_DATA_SIZE && page0[i] != 0; i++) {
        if (page0[i] >= '0' && page0[i] <= '9') v = int16_t(v * 10 + (page0[i] - '0'));
    }
    return v;
}

int16_t mcfs_read_format(uint16_t base, mcfs_format *format) {
    uint8_t page[PAGE_SIZE];
    memset(page, 0, sizeof page);
    *format = mcfs_format{};
    page_view *view = view_in_use(base);
    if (view ? view_read(view, page, 0, 1) != 0
             : flash_read_pages(base, page, 0, 1, nullptr, nullptr) < 0) {
        format->status = MCFS_UNREADABLE;
        return format->status;
    }
    format->magic = memcmp(page + 9, "Memory Card", 11) == 0;
    // A text without a zero byte ends with the page's data bytes.
    format->volume_length =
        uint16_t(strnlen(reinterpret_cast<const char *>(page), sizeof format->volume));
    memcpy(format->volume, page, format->volume_length);
    format->version = mcfs_superblock_version(page);
    format->status = format->version < 0 ? MCFS_NOT_FORMAT : 0;
    return format->status;
}

int16_t mcfs_check_format(uint16_t base, bool with_volume, bool safe_volume,
                          mcfs_format_lines *lines) {
    *lines = mcfs_format_lines{};
    mcfs_format format;
    mcfs_read_format(base, &format);
    if (format.status == MCFS_UNREADABLE) {
        lines->err = "Can not read the superblock (page 0) of SmartMedia.\n";
        return MCFS_UNREADABLE;
    }
    if (format.magic && with_volume) {
        std::string volume(format.volume, format.volume_length);
        if (safe_volume) volume = save_printable(volume);
        lines->out = "Volume is \"" + volume + "\".\n\n";
    }
    if (format.status == MCFS_NOT_FORMAT) {
        lines->err = "This can not be a PlayStation2 format.\n";
        return MCFS_NOT_FORMAT;
    }
    if (!mcfs_version_known(format.version))
        lines->err = "Warning:Unknown version: " + std::to_string(format.version) + "\n";
    return 0;
}

int16_t mcfs_read_root(uint16_t base, int16_t *sector) {
    int16_t read_result = 0;
    *sector = mcfs_root_sector16(read_root_sector(base, &read_result));
    // *sector has been set by now even if the read failed, and means nothing in that case.
    if (read_result < 0) return MCFS_UNREADABLE;
    return mcfs_root_from_sector(*sector);
}

int16_t mcfs_root_cluster(uint16_t base, std::string *err) {
    int16_t sector = 0;
    const int16_t root = mcfs_read_root(base, &sector);
    err->clear();
    if (root == MCFS_UNREADABLE)
        *err = "Can not read the superblock (page 0) of SmartMedia.\n";
    else if (root == MCFS_BAD_ROOT)
        *err = "Invalid root sector " + std::to_string(sector) + ".\n";
    return root;
}

bool mcfs_read_cluster(uint16_t base, uint8_t *buffer, int32_t n) {
    if (page_view *view = view_in_use(base))
        return view_read(view, buffer, mcfs_cluster_page(n), 2) == 0;
    return flash_read_cluster(base, buffer, mcfs_cluster_page(n)) >= 0;
}

// The byte at the field's start is skipped; the year takes the two bytes at offset 6, low byte
// first.
mcfs_time entry_time(const uint8_t *entry, uint16_t field) {
    const uint8_t *t = entry + field;
    return {t[1], t[2], t[3], t[4], t[5], int16_t(get_le16(t + 6))};
}

bool mcfs_time_unix(const mcfs_time &t, int64_t *unix_seconds) {
    static const uint8_t month_days[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > month_days[t.month - 1] ||
        t.hour > 23 || t.minute > 59 || t.second > 59)
        return false;
    // Days since 1970-01-01 of a date in the proleptic Gregorian calendar,
    // counted from March so that the leap day ends the year.
    const int64_t y = int64_t(t.year) - (t.month <= 2 ? 1 : 0);
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t year_of_era = y - era * 400;
    const int64_t day_of_year = (153 * (t.month + (t.month > 2 ? -3 : 9)) + 2) / 5 + t.day - 1;
    const int64_t day_of_era =
        year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
    const int64_t days = era * 146097 + day_of_era - 719468;
    *unix_seconds = days * 86400 + t.hour * 3600 + t.minute * 60 + t.second - CONSOLE_UTC_OFFSET_S;
    return true;
}

int name_length(const uint8_t *entry) {
    return int(strnlen(name_of(entry), NAME_ROOM));
}

bool is_dot_name(const uint8_t *entry) {
    const int len = name_length(entry);
    const char *name = name_of(entry);
    return (len == 1 && name[0] == '.') || (len == 2 && name[0] == '.' && name[1] == '.');
}

std::string name_shown(const uint8_t *entry) {
    return save_printable(std::string(name_of(entry), size_t(name_length(entry))));
}

mcfs_chain_result mcfs_successor(fat_cache *cache, uint16_t base, int32_t n, int32_t *next) {
    uint32_t v = 0;
    // The cast to 16 bits keeps the value only because n lies on the card, whose cluster numbers
    // stay below 8192.
    if (fat_entry(cache, base, int16_t(n), &v) < 0) return CHAIN_STEP_READ_FAILED;
    if (v == FAT_LAST) return CHAIN_STEP_END;
    if (!(v & FAT_IN_USE)) return CHAIN_STEP_NOT_IN_USE;
    *next = int32_t(v & FAT_NEXT_MASK);
    return CHAIN_STEP_OK;
}

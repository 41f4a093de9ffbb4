#include "savefile.h"

#include <cstdio>
#include <cstring>

#include "cbs.h"
#include "max.h"
#include "psu.h"
#include "psv.h"
#include "xps.h"

// No two signatures can both match (a .psu file begins with a mode having
// bit 15 set, which no other format's first bytes have), so the order is
// the one messages list them in.
const save_format_def *const save_formats[] = {
    &SAVE_FORMAT_PSU, &SAVE_FORMAT_MAX, &SAVE_FORMAT_CBS,
    &SAVE_FORMAT_XPS, &SAVE_FORMAT_PSV, nullptr,
};

const save_format_def *save_format_named(const char *name) {
    for (const save_format_def *const *f = save_formats; *f; f++)
        if (strcmp((*f)->name, name) == 0) return *f;
    return nullptr;
}

const save_format_def *save_format_of(const uint8_t *bytes, size_t size) {
    for (const save_format_def *const *f = save_formats; *f; f++)
        if ((*f)->recognise(bytes, size)) return *f;
    return nullptr;
}

const char *save_file_hint(FILE *file) {
    // Every format shows itself in its first bytes.
    static uint8_t head[4096];
    if (fseek(file, 0, SEEK_SET) != 0) return nullptr;
    const size_t got = fread(head, 1, sizeof head, file);
    if (!save_format_of(head, got)) return nullptr;
    return "\"%s\" is a save file: smimport puts it onto the card.\n";
}

const char *image_file_hint(size_t size) {
    // A card's 1024 blocks of 16 pages, with their spare areas or without.
    constexpr size_t pages = 1024 * 16;
    if (size != pages * 528 && size != pages * 512) return nullptr;
    return "\"%s\" has the size of a card image: smrestore writes it onto the card, smupdate "
           "only what changed.\n";
}

const char *save_format_extension(const save_format_def *format) {
    if (!format) return "unknown";
    static thread_local char first[16];
    const char *end = strchr(format->extensions, ' ');
    const size_t n = end ? size_t(end - format->extensions) : strlen(format->extensions);
    snprintf(first, sizeof first, "%.*s", int(n), format->extensions);
    return first;
}

std::string save_unknown_line(const std::string &file) {
    std::string list;
    for (const save_format_def *const *f = save_formats; *f; f++) {
        if (!list.empty()) list += ", ";
        for (const char *c = (*f)->extensions; *c; c++)
            list += *c == ' ' ? std::string(", ") : std::string(1, *c);
    }
    return file + " is not a save file this program knows (" + list + ").\n";
}

save_decode_result save_decode_any(const uint8_t *bytes, size_t size,
                                   const save_decode_options &options, save_dir *save) {
    save_decode_result r;
    r.format = save_format_of(bytes, size);
    if (!r.format) {
        r.status = SAVE_NOT_KNOWN;
        return r;
    }
    save->files.clear();
    r.status = r.format->decode(bytes, size, options, save, &r);
    if (r.status != SAVE_DECODED) return r;
    const std::string why = save_problem(*save);
    if (!why.empty()) {
        r.status = SAVE_DAMAGED;
        r.reason = why;
    }
    return r;
}

#include "savefile.h"

#include "cbs.h"
#include "flash.h"
#include "max.h"
#include "psu.h"
#include "xps.h"

save_format save_format_of(const uint8_t *bytes, size_t size) {
    if (max_recognised(bytes, size)) return SAVE_FORMAT_MAX;
    if (cbs_recognised(bytes, size)) return SAVE_FORMAT_CBS;
    if (xps_recognised(bytes, size)) return SAVE_FORMAT_XPS;
    // Tested last because .psu has no magic: two bytes with the right mode bits are enough, so an
    // earlier test could claim a file of another format.
    if (psu_recognised(bytes, size)) return SAVE_FORMAT_PSU;
    return SAVE_FORMAT_UNKNOWN;
}

const char *save_file_hint(FILE *file) {
    // Every format shows itself in its first bytes.
    static uint8_t head[4096];
    if (fseek(file, 0, SEEK_SET) != 0) return nullptr;
    const size_t got = fread(head, 1, sizeof head, file);
    if (save_format_of(head, got) == SAVE_FORMAT_UNKNOWN) return nullptr;
    return "\"%s\" is a save file: smimport puts it onto the card.\n";
}

const char *image_file_hint(size_t size) {
    if (size != size_t(IMAGE_SIZE) && size != size_t(DATA_IMAGE_SIZE)) return nullptr;
    return "\"%s\" has the size of a card image: smrestore writes it onto the card, smupdate "
           "only what changed.\n";
}

const char *save_format_name(save_format format) {
    switch (format) {
    case SAVE_FORMAT_PSU:
        return ".psu";
    case SAVE_FORMAT_MAX:
        return ".max";
    case SAVE_FORMAT_CBS:
        return ".cbs";
    case SAVE_FORMAT_XPS:
        return ".xps";
    default:
        return "unknown";
    }
}

save_decode_result save_decode_any(const uint8_t *bytes, size_t size,
                                   const save_decode_options &options, save_dir *save) {
    save_decode_result r;
    r.format = save_format_of(bytes, size);
    bool ok = false;
    switch (r.format) {
    case SAVE_FORMAT_PSU:
        ok = psu_decode(bytes, size, save, &r.reason);
        break;
    case SAVE_FORMAT_MAX:
        // This decoder has three outcomes and is the only one given the options, so success and a
        // wrong checksum set their status here.
        switch (max_decode(bytes, size, options.now, options.accept_wrong_crc, save, &r.crc_wrong,
                           &r.reason)) {
        case MAX_OK:
            r.status = SAVE_DECODED;
            return r;
        case MAX_WRONG_CRC:
            r.status = SAVE_WRONG_CRC;
            return r;
        // ok is still false, so damage gets its status after the outer switch.
        case MAX_DAMAGED:
            break;
        }
        break;
    case SAVE_FORMAT_CBS:
        ok = cbs_decode(bytes, size, save, &r.reason);
        break;
    case SAVE_FORMAT_XPS:
        ok = xps_decode(bytes, size, save, &r.reason);
        break;
    default:
        r.status = SAVE_NOT_KNOWN;
        return r;
    }
    r.status = ok ? SAVE_DECODED : SAVE_DAMAGED;
    return r;
}

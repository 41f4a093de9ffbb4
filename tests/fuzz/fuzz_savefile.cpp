// Fuzz target: the save-file codecs on any bytes. Whatever the input, the
// decode entry gives a save that a card can take or one reason; a decoded
// save goes through the .psu and .max encoders and back to the same names
// and data. Byte 0 of the input also picks an LZARI round: the rest decoded
// as a stream (of the size the next two bytes give), then what came out
// encoded and decoded again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lzari.h"
#include "max.h"
#include "psu.h"
#include "savefile.h"

namespace {

void require(bool ok) {
    if (!ok) abort();
}

bool same_files(const save_dir &a, const save_dir &b) {
    if (save_entry_name(a.entry) != save_entry_name(b.entry) || a.files.size() != b.files.size())
        return false;
    for (size_t i = 0; i < a.files.size(); i++)
        if (save_entry_name(a.files[i].entry) != save_entry_name(b.files[i].entry) ||
            a.files[i].data != b.files[i].data)
            return false;
    return true;
}

void round_trip(const save_dir &save) {
    save_decode_options o;
    o.now = 1750000000;
    for (const save_format_def *const *f = save_formats; *f; f++) {
        if (!(*f)->encode || !(*f)->problem(save).empty()) continue;
        std::vector<uint8_t> bytes;
        (*f)->encode(save, &bytes);
        save_dir back{};
        const save_decode_result r = save_decode_any(bytes.data(), bytes.size(), o, &back);
        require(r.status == SAVE_DECODED && !r.crc_wrong);
        require(same_files(save, back));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    save_decode_options o;
    o.now = 1750000000;
    o.accept_wrong_crc = size > 0 && (data[0] & 1);
    save_dir save{};
    const save_decode_result r = save_decode_any(data, size, o, &save);
    if (r.status == SAVE_DECODED) {
        require(save_problem(save).empty());
        round_trip(save);
    } else {
        require(r.status == SAVE_NOT_KNOWN || !r.reason.empty());
    }

    if (size >= 3 && (data[0] & 2)) {
        const size_t want = size_t(data[1]) | size_t(data[2]) << 8;
        std::vector<uint8_t> out, packed, back;
        if (lzari_decode(data + 3, size - 3, want, &out) == LZARI_OK) {
            require(out.size() == want);
            lzari_encode(out.data(), out.size(), &packed);
            require(lzari_decode(packed.data(), packed.size(), out.size(), &back) == LZARI_OK);
            require(back == out);
        }
    }
    return 0;
}

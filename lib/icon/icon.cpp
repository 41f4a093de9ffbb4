#include "icon.h"

#include <cstring>

namespace {

uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | p[1] << 8);
}
uint32_t le32(const uint8_t *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float lef(const uint8_t *p) {
    const uint32_t bits = le32(p);
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}
float fixed(const uint8_t *p) {
    return float(int16_t(le16(p))) / 4096.0f;
}

// Up to a zero byte, at most room bytes.
std::string field_text(const uint8_t *p, size_t room) {
    size_t n = 0;
    while (n < room && p[n] != 0) n++;
    return std::string(reinterpret_cast<const char *>(p), n);
}

// A reader over the bytes given: every take checks that the bytes are there.
struct cursor {
    const uint8_t *bytes;
    size_t size;
    size_t at;
    bool has(uint64_t n) const { return n <= size - at; }
};

// One 16-bit texel into RGBA: 5 bits a channel, the top bit alpha.
void put_texel(uint16_t t, uint8_t *out) {
    out[0] = uint8_t((t & 31) * 255 / 31);
    out[1] = uint8_t((t >> 5 & 31) * 255 / 31);
    out[2] = uint8_t((t >> 10 & 31) * 255 / 31);
    out[3] = (t & 0x8000) ? 255 : 0;
}

} // namespace

bool icon_sys_read(const uint8_t *bytes, size_t size, icon_sys *out, std::string *why) {
    if (size < ICON_SYS_BYTES) {
        *why = "icon.sys holds " + std::to_string(size) + " bytes, fewer than 964";
        return false;
    }
    if (memcmp(bytes, "PS2D", 4) != 0) {
        *why = "icon.sys does not begin with \"PS2D\"";
        return false;
    }
    icon_sys s;
    s.line_break = le16(bytes + 0x06);
    s.background_alpha = le32(bytes + 0x0C);
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 4; k++) s.corners[c][k] = le32(bytes + 0x10 + 16 * c + 4 * k);
    for (int l = 0; l < 3; l++)
        for (int k = 0; k < 4; k++) {
            s.light_dirs[l][k] = lef(bytes + 0x50 + 16 * l + 4 * k);
            s.light_colours[l][k] = lef(bytes + 0x80 + 16 * l + 4 * k);
        }
    for (int k = 0; k < 4; k++) s.ambient[k] = lef(bytes + 0xB0 + 4 * k);
    s.title_sjis = field_text(bytes + 0xC0, 68);
    for (int i = 0; i < 3; i++) s.icon_names[i] = field_text(bytes + 0x104 + 64 * i, 64);
    *out = std::move(s);
    return true;
}

bool icon_texture_decode(const uint8_t *bytes, size_t size, bool compressed,
                         std::vector<uint8_t> *rgba, std::string *why) {
    constexpr size_t texels = ICON_TEXTURE_BYTES / 2;
    rgba->assign(texels * 4, 0);
    if (!compressed) {
        if (size < ICON_TEXTURE_BYTES) {
            *why = "its texture is cut short";
            return false;
        }
        for (size_t i = 0; i < texels; i++) put_texel(le16(bytes + 2 * i), rgba->data() + 4 * i);
        return true;
    }
    if (size % 2 != 0) {
        *why = "its texture's run-length stream has an odd size (" + std::to_string(size) + ")";
        return false;
    }
    size_t done = 0;
    for (size_t at = 0; at < size;) {
        if (size - at < 4) {
            *why = "its texture's run-length stream ends inside a run";
            return false;
        }
        const uint16_t code = le16(bytes + at);
        at += 2;
        const bool literal = (code & 0xFF00) == 0xFF00;
        const size_t count = literal ? 0x10000u - code : code;
        if (count > texels - done) {
            *why = "its texture's run-length stream makes more than 128 x 128 pixels";
            return false;
        }
        if (literal) {
            if ((size - at) / 2 < count) {
                *why = "its texture's run-length stream ends inside a run";
                return false;
            }
            for (size_t i = 0; i < count; i++, at += 2)
                put_texel(le16(bytes + at), rgba->data() + 4 * (done + i));
        } else {
            for (size_t i = 0; i < count; i++)
                put_texel(le16(bytes + at), rgba->data() + 4 * (done + i));
            at += 2;
        }
        done += count;
    }
    if (done != texels) {
        *why = "its texture's run-length stream makes " + std::to_string(done) +
               " pixels, not 128 x 128";
        return false;
    }
    return true;
}

bool icon_read(const uint8_t *bytes, size_t size, icon_model *out, std::string *why) {
    cursor c{bytes, size, 0};
    if (!c.has(20)) {
        *why = "the icon file holds " + std::to_string(size) + " bytes, fewer than its header";
        return false;
    }
    icon_model m;
    if (le32(bytes) != ICON_FILE_MAGIC) {
        *why = "the icon file does not begin with its magic";
        return false;
    }
    m.shapes = le32(bytes + 4);
    m.texture_type = le32(bytes + 8);
    m.vertex_count = le32(bytes + 16);
    c.at = 20;
    if (m.shapes == 0 || m.shapes > ICON_MAX_SHAPES) {
        *why = "the icon file gives " + std::to_string(m.shapes) + " shapes";
        return false;
    }
    if (m.vertex_count == 0 || m.vertex_count % 3 != 0) {
        *why = "the icon file gives " + std::to_string(m.vertex_count) +
               " vertices, not three to a triangle";
        return false;
    }
    const uint64_t record = 8ull * m.shapes + 8 + 4 + 4;
    if (!c.has(record * m.vertex_count)) {
        *why = "the icon file ends inside its " + std::to_string(m.vertex_count) + " vertices";
        return false;
    }
    const size_t v = m.vertex_count;
    m.positions.resize(v * m.shapes * 4);
    m.normals.resize(v * 4);
    m.uvs.resize(v * 2);
    m.colours.resize(v * 4);
    for (size_t i = 0; i < v; i++) {
        const uint8_t *p = bytes + c.at;
        for (size_t k = 0; k < m.shapes * 4; k++)
            m.positions[i * m.shapes * 4 + k] = fixed(p + 2 * k);
        p += 8 * m.shapes;
        for (size_t k = 0; k < 4; k++) m.normals[i * 4 + k] = fixed(p + 2 * k);
        p += 8;
        for (size_t k = 0; k < 2; k++) m.uvs[i * 2 + k] = fixed(p + 2 * k);
        p += 4;
        memcpy(&m.colours[i * 4], p, 4);
        c.at += size_t(record);
    }

    if (!c.has(20)) {
        *why = "the icon file ends before its animation";
        return false;
    }
    const uint8_t *a = bytes + c.at;
    m.frame_length = le32(a + 4);
    m.speed = lef(a + 8);
    m.play_offset = le32(a + 12);
    const uint32_t frame_count = le32(a + 16);
    c.at += 20;
    if (!c.has(8ull * frame_count)) {
        *why =
            "the icon file ends inside its animation's " + std::to_string(frame_count) + " frames";
        return false;
    }
    for (uint32_t f = 0; f < frame_count; f++) {
        if (!c.has(8)) {
            *why = "the icon file ends inside its animation's " + std::to_string(frame_count) +
                   " frames";
            return false;
        }
        icon_frame frame;
        frame.shape = le32(bytes + c.at);
        const uint32_t keys = le32(bytes + c.at + 4);
        c.at += 8;
        if (!c.has(8ull * keys)) {
            *why =
                "the icon file ends inside the keys of its animation's frame " + std::to_string(f);
            return false;
        }
        frame.keys.resize(keys);
        for (uint32_t k = 0; k < keys; k++, c.at += 8)
            frame.keys[k] = {lef(bytes + c.at), lef(bytes + c.at + 4)};
        m.frames.push_back(std::move(frame));
    }

    if (m.texture_type == ICON_TEXTURE_PLAIN) {
        if (!icon_texture_decode(bytes + c.at, size - c.at, false, &m.texture, why)) return false;
    } else {
        if (!c.has(4)) {
            *why = "the icon file ends before its texture";
            return false;
        }
        const uint32_t stream = le32(bytes + c.at);
        c.at += 4;
        if (!c.has(stream)) {
            *why = "its texture's run-length stream of " + std::to_string(stream) +
                   " bytes goes beyond the end of the file";
            return false;
        }
        if (!icon_texture_decode(bytes + c.at, stream, true, &m.texture, why)) return false;
    }
    *out = std::move(m);
    return true;
}

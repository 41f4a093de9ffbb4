#include "iconwrite.h"

#include <cmath>
#include <cstring>

namespace {

void put16(std::string *s, uint16_t v) {
    s->push_back(char(v & 0xFF));
    s->push_back(char(v >> 8));
}
void put32(std::string *s, uint32_t v) {
    for (int i = 0; i < 4; i++) s->push_back(char(v >> (8 * i) & 0xFF));
}
void putf(std::string *s, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    put32(s, bits);
}
void put_fixed(std::string *s, float f) {
    put16(s, uint16_t(int16_t(std::lround(f * 4096.0f))));
}
void set32(std::string *s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*s)[at + size_t(i)] = char(v >> (8 * i) & 0xFF);
}
void setf(std::string *s, size_t at, float f) {
    uint32_t bits;
    memcpy(&bits, &f, 4);
    set32(s, at, bits);
}

} // namespace

std::string icon_stream(const std::vector<made_run> &runs) {
    std::string s;
    for (const made_run &r : runs) {
        if (r.literal) {
            put16(&s, uint16_t(0x10000 - r.pixels.size()));
            for (uint16_t p : r.pixels) put16(&s, p);
        } else {
            put16(&s, r.count);
            put16(&s, r.pixels.empty() ? 0 : r.pixels[0]);
        }
    }
    return s;
}

std::string icon_stream_of(const std::vector<uint16_t> &pixels) {
    std::vector<made_run> runs;
    for (size_t at = 0; at < pixels.size();) {
        size_t same = 1;
        while (at + same < pixels.size() && pixels[at + same] == pixels[at] && same < 0xFE00)
            same++;
        if (same >= 2) {
            runs.push_back({false, uint16_t(same), {pixels[at]}});
            at += same;
            continue;
        }
        if (runs.empty() || !runs.back().literal || runs.back().pixels.size() >= 0xFF)
            runs.push_back({true, 0, {}});
        runs.back().pixels.push_back(pixels[at]);
        at++;
    }
    return icon_stream(runs);
}

std::string icon_stream_of_runs(const std::vector<uint16_t> &pixels, size_t runs) {
    std::vector<made_run> out;
    for (size_t at = 0; at < pixels.size();) {
        size_t same = 1;
        while (at + same < pixels.size() && pixels[at + same] == pixels[at] && same < 0xFE00)
            same++;
        out.push_back({false, uint16_t(same), {pixels[at]}});
        at += same;
    }
    if (out.size() > runs) return {};
    while (out.size() < runs) {
        size_t longest = 0;
        for (size_t i = 1; i < out.size(); i++)
            if (out[i].count > out[longest].count) longest = i;
        if (out[longest].count < 2) return {};
        made_run half = out[longest];
        half.count = uint16_t(out[longest].count / 2);
        out[longest].count = uint16_t(out[longest].count - half.count);
        out.insert(out.begin() + std::ptrdiff_t(longest), half);
    }
    return icon_stream(out);
}

uint16_t icon_texel(uint8_t r, uint8_t g, uint8_t b, bool alpha) {
    return uint16_t((r >> 3) | (g >> 3) << 5 | (b >> 3) << 10 | (alpha ? 0x8000 : 0));
}

std::string icon_file(const made_icon &icon) {
    std::string s;
    put32(&s, 0x00010000);
    put32(&s, 1);
    put32(&s, icon.compressed ? 0 : 7);
    putf(&s, 1.0f);
    put32(&s, uint32_t(icon.vertices.size()));
    for (const made_vertex &v : icon.vertices) {
        for (float f : {v.x, v.y, v.z, 1.0f}) put_fixed(&s, f);
        for (float f : {v.nx, v.ny, v.nz, 0.0f}) put_fixed(&s, f);
        put_fixed(&s, v.u);
        put_fixed(&s, v.v);
        for (uint8_t c : v.colour) s.push_back(char(c));
    }
    // The animation: one frame of shape 0, one key of full weight.
    put32(&s, 1);
    put32(&s, 1);
    putf(&s, 1.0f);
    put32(&s, 0);
    put32(&s, 1);
    put32(&s, 0);
    put32(&s, 1);
    putf(&s, 0.0f);
    putf(&s, 1.0f);
    if (icon.compressed) {
        const std::string stream = icon.stream_given ? icon.stream : icon_stream_of(icon.texture);
        put32(&s, uint32_t(stream.size()));
        s += stream;
    } else {
        for (uint16_t t : icon.texture) put16(&s, t);
    }
    return s;
}

std::string icon_sys_file(const made_icon_sys &sys) {
    std::string b(964, '\0');
    memcpy(&b[0], "PS2D", 4);
    b[6] = char(sys.line_break & 0xFF);
    b[7] = char(sys.line_break >> 8);
    set32(&b, 0x0C, 0x80);
    for (size_t c = 0; c < 4; c++)
        for (size_t k = 0; k < 4; k++) set32(&b, 0x10 + 16 * c + 4 * k, sys.corners[c][k]);
    for (size_t l = 0; l < 3; l++)
        for (size_t k = 0; k < 4; k++) {
            setf(&b, 0x50 + 16 * l + 4 * k, sys.light_dirs[l][k]);
            setf(&b, 0x80 + 16 * l + 4 * k, sys.light_colours[l][k]);
        }
    for (size_t k = 0; k < 4; k++) setf(&b, 0xB0 + 4 * k, sys.ambient[k]);
    memcpy(&b[0xC0], sys.title_sjis.data(), std::min<size_t>(sys.title_sjis.size(), 68));
    for (size_t i = 0; i < 3; i++)
        memcpy(&b[0x104 + 64 * i], sys.icon_name.data(),
               std::min<size_t>(sys.icon_name.size(), 63));
    return b;
}

std::vector<made_vertex> icon_square(float z, float half) {
    // Corners in the file's frame (y down): top-left (-h, -h) takes the
    // texture's top-left (0, 0). The normal faces the viewer (-z).
    const made_vertex tl{-half, -half, z, 0, 0, -1, 0, 0}, tr{half, -half, z, 0, 0, -1, 1, 0},
        bl{-half, half, z, 0, 0, -1, 0, 1}, br{half, half, z, 0, 0, -1, 1, 1};
    return {tl, tr, bl, tr, br, bl};
}

std::vector<made_vertex> icon_box(float hx, float hy, float hz, float cx, float cy, float cz) {
    std::vector<made_vertex> out;
    // Each face: its normal axis and sign, and two axes across it.
    struct face {
        int axis;
        float sign;
    };
    for (const face f :
         {face{0, 1}, face{0, -1}, face{1, 1}, face{1, -1}, face{2, 1}, face{2, -1}}) {
        const int a = (f.axis + 1) % 3, b = (f.axis + 2) % 3;
        const float half[3] = {hx, hy, hz};
        auto corner = [&](float sa, float sb, float u, float v) {
            float p[3], n[3] = {0, 0, 0};
            p[f.axis] = f.sign * half[f.axis];
            p[a] = sa * half[a];
            p[b] = sb * half[b];
            n[f.axis] = f.sign;
            return made_vertex{cx + p[0], cy + p[1], cz + p[2], n[0], n[1], n[2], u, v};
        };
        const made_vertex c00 = corner(-1, -1, 0, 0), c10 = corner(1, -1, 1, 0),
                          c01 = corner(-1, 1, 0, 1), c11 = corner(1, 1, 1, 1);
        for (const made_vertex &v : {c00, c10, c01, c10, c11, c01}) out.push_back(v);
    }
    return out;
}

std::vector<made_vertex> icon_gem(float top, float bottom, float r) {
    std::vector<made_vertex> out;
    const float ring[4][2] = {{r, 0}, {0, r}, {-r, 0}, {0, -r}};
    for (int half = 0; half < 2; half++) {
        const float apex_y = half == 0 ? -top : bottom;
        for (int i = 0; i < 4; i++) {
            const float *a = ring[i], *b = ring[(i + 1) % 4];
            const float p[3][3] = {{0, apex_y, 0}, {a[0], 0, a[1]}, {b[0], 0, b[1]}};
            // The face's normal: the cross product of two edges, outward.
            const float e1[3] = {p[1][0] - p[0][0], p[1][1] - p[0][1], p[1][2] - p[0][2]};
            const float e2[3] = {p[2][0] - p[0][0], p[2][1] - p[0][1], p[2][2] - p[0][2]};
            float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                          e1[0] * e2[1] - e1[1] * e2[0]};
            const float mid[3] = {(p[1][0] + p[2][0]) / 3, apex_y / 3, (p[1][2] + p[2][2]) / 3};
            if (n[0] * mid[0] + n[1] * mid[1] + n[2] * mid[2] < 0)
                for (float &c : n) c = -c;
            const float len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
            const float uv[3][2] = {{0.5f, half == 0 ? 0.0f : 1.0f}, {0, 0.5f}, {1, 0.5f}};
            for (int k = 0; k < 3; k++)
                out.push_back({p[k][0], p[k][1], p[k][2], n[0] / len, n[1] / len, n[2] / len,
                               uv[k][0], uv[k][1]});
        }
    }
    return out;
}

void icon_turn(std::vector<made_vertex> *vertices, float yaw, float pitch) {
    const float cy = std::cos(yaw), sy = std::sin(yaw), cp = std::cos(pitch), sp = std::sin(pitch);
    auto turn = [&](float *x, float *y, float *z) {
        const float x1 = *x * cy + *z * sy, z1 = -*x * sy + *z * cy;
        const float y2 = *y * cp - z1 * sp, z2 = *y * sp + z1 * cp;
        *x = x1;
        *y = y2;
        *z = z2;
    };
    for (made_vertex &v : *vertices) {
        turn(&v.x, &v.y, &v.z);
        turn(&v.nx, &v.ny, &v.nz);
    }
}

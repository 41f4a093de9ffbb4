// Icons without a card: the texture's run-length decoder, icon files and
// icon.sys read and refused, the renderer at sample pixels, and PNG.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "icon.h"
#include "iconwrite.h"
#include "pngfile.h"
#include "render.h"

namespace {

constexpr size_t TEXELS = 128 * 128;

std::vector<uint8_t> bytes_of(const std::string &s) {
    return std::vector<uint8_t>(s.begin(), s.end());
}

// RGBA of a 16-bit texel as the decoder must give it.
std::vector<uint8_t> rgba_of(uint16_t t) {
    return {uint8_t((t & 31) * 255 / 31), uint8_t((t >> 5 & 31) * 255 / 31),
            uint8_t((t >> 10 & 31) * 255 / 31), uint8_t(t & 0x8000 ? 255 : 0)};
}

std::vector<uint8_t> expected_rgba(const std::vector<uint16_t> &texels) {
    std::vector<uint8_t> out;
    for (uint16_t t : texels) {
        const std::vector<uint8_t> p = rgba_of(t);
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Texels with runs and stretches of different pixels.
std::vector<uint16_t> mixed_texels() {
    std::vector<uint16_t> t(TEXELS, 0x801F);
    for (size_t i = 0; i < 300; i++) t[1000 + i] = uint16_t(0x8000 | (i * 37 % 0x7FFF));
    for (size_t i = 5000; i < 9000; i++) t[i] = 0x03E0;
    t[TEXELS - 1] = 0x7C00;
    return t;
}

TEST(IconTexture, DecodesStreamsPixelForPixel) {
    const std::vector<uint16_t> texels = mixed_texels();
    std::vector<uint16_t> lit(256);
    for (size_t i = 0; i < lit.size(); i++) lit[i] = uint16_t(0x8000 + i);
    std::vector<uint16_t> expect_lit(TEXELS, 0x1234);
    for (size_t i = 0; i < 256; i++) expect_lit[i] = lit[i];
    const struct {
        const char *what;
        std::string stream;
        std::vector<uint16_t> expect;
    } cases[] = {
        {"one run", icon_stream({{false, uint16_t(TEXELS), {0xFFFF}}}),
         std::vector<uint16_t>(TEXELS, 0xFFFF)},
        {"runs and literal stretches", icon_stream_of(texels), texels},
        {"a stretch of 256 (code 0xFF00), then a run",
         icon_stream({{true, 0, lit}, {false, uint16_t(TEXELS - 256), {0x1234}}}), expect_lit},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> rgba;
        std::string why;
        const std::vector<uint8_t> s = bytes_of(c.stream);
        ASSERT_TRUE(icon_texture_decode(s.data(), s.size(), true, &rgba, &why)) << c.what << why;
        EXPECT_EQ(rgba, expected_rgba(c.expect)) << c.what;
    }
    // The plain texture: the same pixels as they are.
    std::string plain;
    for (uint16_t t : texels) plain += {char(t & 0xFF), char(t >> 8)};
    std::vector<uint8_t> rgba;
    std::string why;
    const std::vector<uint8_t> p = bytes_of(plain);
    ASSERT_TRUE(icon_texture_decode(p.data(), p.size(), false, &rgba, &why)) << why;
    EXPECT_EQ(rgba, expected_rgba(texels));
}

TEST(IconTexture, RefusesStreamsThatDoNotFillTheTexture) {
    const std::string full = icon_stream({{false, uint16_t(TEXELS), {0x7FFF}}});
    const struct {
        const char *what;
        std::string stream;
        const char *why;
    } cases[] = {
        {"overruns by one", icon_stream({{false, uint16_t(TEXELS), {1}}, {false, 1, {2}}}),
         "makes more than 128 x 128 pixels"},
        {"a stretch past the end",
         icon_stream({{false, uint16_t(TEXELS - 2), {1}}, {true, 0, {1, 2, 3}}}),
         "makes more than 128 x 128 pixels"},
        {"one pixel short", icon_stream({{false, uint16_t(TEXELS - 1), {1}}}),
         "makes 16383 pixels, not 128 x 128"},
        {"an odd size", full + "x", "has an odd size (5)"},
        {"cut inside a stretch",
         icon_stream({{false, uint16_t(TEXELS - 4), {1}}, {true, 0, {1, 2, 3, 4}}}).substr(0, 10),
         "ends inside a run"},
        {"cut after a run's code", icon_stream({{false, 3, {1}}}).substr(0, 2),
         "ends inside a run"},
        {"empty", "", "makes 0 pixels, not 128 x 128"},
    };
    for (const auto &c : cases) {
        std::vector<uint8_t> rgba;
        std::string why;
        const std::vector<uint8_t> s = bytes_of(c.stream);
        EXPECT_FALSE(icon_texture_decode(s.data(), s.size(), true, &rgba, &why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
    }
    std::vector<uint8_t> rgba;
    std::string why;
    const std::vector<uint8_t> short_plain(ICON_TEXTURE_BYTES - 1, 0);
    EXPECT_FALSE(icon_texture_decode(short_plain.data(), short_plain.size(), false, &rgba, &why));
}

made_icon square_icon(const std::vector<uint16_t> &texture, bool compressed = true) {
    made_icon icon;
    icon.vertices = icon_square(0);
    icon.texture = texture;
    icon.compressed = compressed;
    return icon;
}

TEST(IconFile, ReadsEveryPart) {
    made_icon icon = square_icon(mixed_texels(), false);
    icon.vertices[1].colour[0] = 10;
    const std::vector<uint8_t> b = bytes_of(icon_file(icon) + std::string(7, '\0')); // padded
    icon_model m;
    std::string why;
    ASSERT_TRUE(icon_read(b.data(), b.size(), &m, &why)) << why;
    EXPECT_EQ(m.shapes, 1u);
    EXPECT_EQ(m.vertex_count, 6u);
    EXPECT_EQ(m.texture_type, 7u);
    EXPECT_FLOAT_EQ(m.positions[4 * 1 + 0], 1.0f); // vertex 1 (top right): x
    EXPECT_FLOAT_EQ(m.positions[4 * 1 + 1], -1.0f);
    EXPECT_FLOAT_EQ(m.normals[2], -1.0f);
    EXPECT_FLOAT_EQ(m.uvs[2 * 4 + 1], 1.0f); // vertex 4 (bottom right): v
    EXPECT_EQ(m.colours[4 * 1], 10);
    ASSERT_EQ(m.frames.size(), 1u);
    ASSERT_EQ(m.frames[0].keys.size(), 1u);
    EXPECT_FLOAT_EQ(m.frames[0].keys[0].value, 1.0f);
    EXPECT_EQ(m.texture, expected_rgba(mixed_texels()));
}

void set_word(std::string *s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) (*s)[at + size_t(i)] = char(v >> (8 * i) & 0xFF);
}

TEST(IconFile, DamageIsOneLine) {
    const std::string good = icon_file(square_icon(mixed_texels()));
    const size_t vertices_end = 20 + 6 * 24, anim_end = vertices_end + 36;
    std::string bad_magic = good, no_shape = good, many_shapes = good, not_three = good,
                many_frames = good, many_keys = good, long_stream = good;
    set_word(&bad_magic, 0, 0x00020000);
    set_word(&no_shape, 4, 0);
    set_word(&many_shapes, 4, 65);
    set_word(&not_three, 16, 5);
    set_word(&many_frames, vertices_end + 16, 0xFFFFFFFF);
    set_word(&many_keys, vertices_end + 24, 0x40000000);
    set_word(&long_stream, anim_end, 0xFFFFFFF0);
    const struct {
        const char *what;
        std::string bytes;
        const char *why;
    } cases[] = {
        {"header cut", good.substr(0, 19), "fewer than its header"},
        {"magic", bad_magic, "magic"},
        {"no shape", no_shape, "gives 0 shapes"},
        {"65 shapes", many_shapes, "gives 65 shapes"},
        {"5 vertices", not_three, "gives 5 vertices"},
        {"cut in the vertices", good.substr(0, vertices_end - 1), "inside its 6 vertices"},
        {"cut before the animation", good.substr(0, vertices_end + 10), "before its animation"},
        {"frames beyond the end", many_frames, "inside its animation's"},
        {"keys beyond the end", many_keys, "inside the keys"},
        {"no texture", good.substr(0, anim_end), "before its texture"},
        {"stream beyond the end", long_stream, "beyond the end of the file"},
        {"stream cut", good.substr(0, good.size() - 2), "beyond the end of the file"},
    };
    for (const auto &c : cases) {
        icon_model m;
        std::string why;
        const std::vector<uint8_t> b = bytes_of(c.bytes);
        EXPECT_FALSE(icon_read(b.data(), b.size(), &m, &why)) << c.what;
        EXPECT_NE(why.find(c.why), std::string::npos) << c.what << ": " << why;
        EXPECT_EQ(why.find('\n'), std::string::npos) << c.what;
    }
}

TEST(IconSys, ReadsEveryField) {
    made_icon_sys s;
    s.title_sjis = "Two\x81\x40Lines";
    s.line_break = 3;
    s.corners[3][2] = 0x80;
    s.light_dirs[2][0] = 0.5f;
    s.light_colours[1][1] = 0.25f;
    s.ambient[0] = 0.125f;
    s.icon_name = "list.ico";
    const std::vector<uint8_t> b = bytes_of(icon_sys_file(s));
    icon_sys out;
    std::string why;
    ASSERT_TRUE(icon_sys_read(b.data(), b.size(), &out, &why)) << why;
    EXPECT_EQ(out.title_sjis, s.title_sjis);
    EXPECT_EQ(out.line_break, 3);
    EXPECT_EQ(out.corners[3][2], 0x80u);
    EXPECT_EQ(out.background_alpha, 0x80u);
    EXPECT_FLOAT_EQ(out.light_dirs[2][0], 0.5f);
    EXPECT_FLOAT_EQ(out.light_colours[1][1], 0.25f);
    EXPECT_FLOAT_EQ(out.ambient[0], 0.125f);
    for (const std::string &n : out.icon_names) EXPECT_EQ(n, "list.ico");

    EXPECT_FALSE(icon_sys_read(b.data(), 963, &out, &why));
    EXPECT_EQ(why, "icon.sys holds 963 bytes, fewer than 964");
    std::vector<uint8_t> bad = b;
    bad[0] = 'X';
    EXPECT_FALSE(icon_sys_read(bad.data(), bad.size(), &out, &why));
    EXPECT_EQ(why, "icon.sys does not begin with \"PS2D\"");
}

// --- the renderer, on models made here ---

icon_model model_of(const made_icon &icon) {
    const std::vector<uint8_t> b = bytes_of(icon_file(icon));
    icon_model m;
    std::string why;
    EXPECT_TRUE(icon_read(b.data(), b.size(), &m, &why)) << why;
    return m;
}

// Full ambient light, no lights, a black background.
icon_sys plain_light() {
    icon_sys s;
    for (int k = 0; k < 3; k++) s.ambient[k] = 1.0f;
    return s;
}

std::vector<uint8_t> render(const made_icon &icon, const icon_sys &sys) {
    std::vector<uint8_t> out;
    icon_render(model_of(icon), sys, &out);
    EXPECT_EQ(out.size(), 128u * 128 * 4);
    return out;
}

std::vector<uint8_t> pixel(const std::vector<uint8_t> &rgba, int x, int y) {
    const size_t at = (size_t(y) * 128 + size_t(x)) * 4;
    return {rgba[at], rgba[at + 1], rgba[at + 2], rgba[at + 3]};
}

// A texture of four quadrants: red top-left, green top-right, blue
// bottom-left, white bottom-right.
std::vector<uint16_t> quadrants() {
    std::vector<uint16_t> t(TEXELS);
    for (int y = 0; y < 128; y++)
        for (int x = 0; x < 128; x++)
            t[size_t(y) * 128 + size_t(x)] =
                y < 64 ? (x < 64 ? icon_texel(255, 0, 0) : icon_texel(0, 255, 0))
                       : (x < 64 ? icon_texel(0, 0, 255) : icon_texel(255, 255, 255));
    return t;
}

TEST(IconRender, TexturedSquareShowsTheTextureUpright) {
    // Inside the 5 % margin the picture is the texture, scaled; the top row
    // of the texture at the top, its left at the left.
    const std::vector<uint8_t> out = render(square_icon(quadrants()), plain_light());
    const struct {
        int x, y;
        std::vector<uint8_t> rgba;
    } samples[] = {
        {10, 10, {255, 0, 0, 255}},  {117, 10, {0, 255, 0, 255}},
        {10, 117, {0, 0, 255, 255}}, {117, 117, {255, 255, 255, 255}},
        {60, 60, {255, 0, 0, 255}},  {67, 67, {255, 255, 255, 255}},
        {0, 0, {0, 0, 0, 255}}, // the margin: background
    };
    for (const auto &s : samples) EXPECT_EQ(pixel(out, s.x, s.y), s.rgba) << s.x << "," << s.y;
    // Wound the other way round: the same picture.
    made_icon flipped = square_icon(quadrants());
    for (size_t i = 0; i < flipped.vertices.size(); i += 3)
        std::swap(flipped.vertices[i + 1], flipped.vertices[i + 2]);
    EXPECT_EQ(render(flipped, plain_light()), out);
}

TEST(IconRender, NearerSquareHidesTheOneBehind) {
    // A red square (file z = 1, away from the viewer) and a smaller green
    // one nearer (z = -1); whichever comes first in the file, green shows
    // in the middle and red around it.
    for (bool near_first : {false, true}) {
        made_icon icon;
        icon.texture.assign(TEXELS, icon_texel(255, 255, 255));
        std::vector<made_vertex> far = icon_square(1.0f), near = icon_square(-1.0f, 0.5f);
        for (made_vertex &v : far) v.colour[1] = v.colour[2] = 0;
        for (made_vertex &v : near) v.colour[0] = v.colour[2] = 0;
        icon.vertices = near_first ? near : far;
        const std::vector<made_vertex> &second = near_first ? far : near;
        icon.vertices.insert(icon.vertices.end(), second.begin(), second.end());
        const std::vector<uint8_t> out = render(icon, plain_light());
        EXPECT_EQ(pixel(out, 64, 64), (std::vector<uint8_t>{0, 255, 0, 255})) << near_first;
        EXPECT_EQ(pixel(out, 10, 64), (std::vector<uint8_t>{255, 0, 0, 255})) << near_first;
    }
}

TEST(IconRender, VertexColoursBlendAcrossATriangle) {
    made_icon icon;
    icon.texture.assign(TEXELS, icon_texel(255, 255, 255));
    made_vertex a{-1, 1, 0, 0, 0, -1, 0, 0}, b{1, 1, 0, 0, 0, -1, 0, 0},
        c{0, -1, 0, 0, 0, -1, 0, 0};
    const uint8_t red[4] = {255, 0, 0, 255}, green[4] = {0, 255, 0, 255},
                  blue[4] = {0, 0, 255, 255};
    memcpy(a.colour, red, 4);
    memcpy(b.colour, green, 4);
    memcpy(c.colour, blue, 4);
    icon.vertices = {a, b, c};
    const std::vector<uint8_t> out = render(icon, plain_light());
    // Near each corner that corner's colour leads; at the centroid all
    // three are near a third.
    const std::vector<uint8_t> near_a = pixel(out, 8, 118), near_b = pixel(out, 119, 118),
                               near_c = pixel(out, 64, 10), middle = pixel(out, 64, 86);
    EXPECT_GT(near_a[0], 200);
    EXPECT_GT(near_b[1], 200);
    EXPECT_GT(near_c[2], 200);
    for (int k = 0; k < 3; k++) EXPECT_NEAR(middle[size_t(k)], 85, 12) << k;
}

TEST(IconRender, LightFromTheSideIsDarkerThanFromTheFront) {
    // The square faces the viewer: its normal in the viewer's frame is +z.
    const made_icon icon = square_icon(std::vector<uint16_t>(TEXELS, icon_texel(255, 255, 255)));
    auto lit_by = [&](float x, float y, float z) {
        icon_sys s;
        for (int k = 0; k < 3; k++) s.ambient[k] = 0.2f;
        s.light_dirs[0][0] = x;
        s.light_dirs[0][1] = y;
        s.light_dirs[0][2] = z;
        for (int k = 0; k < 3; k++) s.light_colours[0][k] = 0.8f;
        return pixel(render(icon, s), 64, 64)[0];
    };
    const int front = lit_by(0, 0, 2), slant = lit_by(1, 0, 1), side = lit_by(1, 0, 0);
    EXPECT_EQ(front, 255);
    EXPECT_NEAR(side, 51, 1); // the ambient part alone
    EXPECT_LT(side, slant);
    EXPECT_LT(slant, front);
}

TEST(IconRender, BackgroundBlendsTheFourCorners) {
    icon_sys s;
    const uint32_t corners[4][4] = {
        {0x80, 0, 0, 0x80}, {0, 0x80, 0, 0x80}, {0, 0, 0x80, 0x80}, {0x80, 0x80, 0x80, 0x80}};
    memcpy(s.corners, corners, sizeof corners);
    std::vector<uint8_t> out;
    icon_render_background(s, &out);
    EXPECT_GT(pixel(out, 0, 0)[0], 250);
    EXPECT_GT(pixel(out, 127, 0)[1], 250);
    EXPECT_GT(pixel(out, 0, 127)[2], 250);
    for (size_t k = 0; k < 3; k++) EXPECT_GT(pixel(out, 127, 127)[k], 250);
    // The middle: the mean of the corners (red from two of four).
    EXPECT_NEAR(pixel(out, 64, 64)[0], 128, 3);
}

TEST(IconPng, RoundTrip) {
    std::vector<uint8_t> rgba = render(square_icon(quadrants()), plain_light()), png, back;
    std::string why;
    ASSERT_TRUE(png_encode_rgba(rgba, 128, 128, &png, &why)) << why;
    EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
    uint32_t w = 0, h = 0;
    ASSERT_TRUE(png_decode_rgba(png.data(), png.size(), &back, &w, &h, &why)) << why;
    EXPECT_EQ(w, 128u);
    EXPECT_EQ(h, 128u);
    EXPECT_EQ(back, rgba);
    EXPECT_FALSE(png_decode_rgba(rgba.data(), rgba.size(), &back, &w, &h, &why));
}

} // namespace

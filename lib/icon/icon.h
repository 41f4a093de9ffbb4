// A save's icon: its icon.sys (title, background, lights, the icon files'
// names) and an icon file (the animation shapes of a model of triangles,
// their normals, texture coordinates and colours, the animation, and a
// 128 x 128 texture). Every read is bounds-checked: damaged bytes give
// false and one line of why, never a read outside what was given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

constexpr size_t ICON_SYS_BYTES = 964;
constexpr int ICON_TEXTURE_SIDE = 128;
constexpr size_t ICON_TEXTURE_BYTES = size_t(ICON_TEXTURE_SIDE) * ICON_TEXTURE_SIDE * 2;
// The texture type whose texture follows as it is; any other is run-length
// compressed.
constexpr uint32_t ICON_TEXTURE_PLAIN = 7;
constexpr uint32_t ICON_FILE_MAGIC = 0x00010000;
// Shapes taken at most: more is no icon but damage (and would make a
// vertex record larger than any card).
constexpr uint32_t ICON_MAX_SHAPES = 64;

struct icon_sys {
    uint16_t line_break = 0;        // byte offset of the title's second line
    uint32_t background_alpha = 0;  // 0..0x80
    uint32_t corners[4][4] = {};    // top-left, top-right, bottom-left, bottom-right x (r, g, b, a)
    float light_dirs[3][4] = {};    // (x, y, z, w)
    float light_colours[3][4] = {}; // (r, g, b, a), 0..1
    float ambient[4] = {};          // (r, g, b, a)
    std::string title_sjis;         // the title's bytes up to its zero byte (at most 68)
    std::string icon_names[3];      // normal, copying, deleting (up to a zero byte, at most 64)
};
constexpr int ICON_NORMAL = 0;
constexpr int ICON_COPYING = 1;
constexpr int ICON_DELETING = 2;

struct icon_key {
    float time = 0, value = 0;
};
struct icon_frame {
    uint32_t shape = 0;
    std::vector<icon_key> keys;
};

struct icon_model {
    uint32_t shapes = 0;
    uint32_t texture_type = 0;
    uint32_t vertex_count = 0;
    // Fixed point divided by 4096, as the file holds them (y down, z away
    // from the viewer). positions: vertex_count x shapes x (x, y, z, w),
    // vertex by vertex; normals: vertex_count x (x, y, z, w); uvs:
    // vertex_count x (u, v).
    std::vector<float> positions;
    std::vector<float> normals;
    std::vector<float> uvs;
    std::vector<uint8_t> colours; // vertex_count x (r, g, b, a)
    // The animation.
    uint32_t frame_length = 0;
    float speed = 0;
    uint32_t play_offset = 0;
    std::vector<icon_frame> frames;
    // 128 x 128 x (r, g, b, a), top row first.
    std::vector<uint8_t> texture;
};

// icon.sys from its bytes. False (with *why, one line without a full stop)
// when it is shorter than 964 bytes or lacks the magic "PS2D".
bool icon_sys_read(const uint8_t *bytes, size_t size, icon_sys *out, std::string *why);

// An icon file from its bytes. False (with *why) when any part of it is
// missing or does not add up: the magic, no shape or too many, a vertex
// count that is no multiple of 3 or 0, records, animation or texture
// beyond the end, a run-length stream that does not fill the texture
// exactly. Bytes after the texture are allowed (files are padded).
bool icon_read(const uint8_t *bytes, size_t size, icon_model *out, std::string *why);

// The 128 x 128 texture from the bytes at `bytes` (size of them): the
// plain 32,768 bytes, or, when compressed, the run-length stream itself
// (without its byte count). RGBA into rgba (resized). False with *why.
bool icon_texture_decode(const uint8_t *bytes, size_t size, bool compressed,
                         std::vector<uint8_t> *rgba, std::string *why);

// Writing icons for the tests and the demo card: icon.sys with its
// background, lights and icon names, icon files of small models, and the
// texture's run-length stream, code by code or from pixels.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One step of a run-length stream: `count` copies of one pixel, or the
// pixels of a literal stretch as they are.
struct made_run {
    bool literal = false;
    uint16_t count = 0;           // a run: how many times
    std::vector<uint16_t> pixels; // a run: its one pixel; a literal stretch: its pixels
};
// The stream's bytes, step by step as given (nothing checked).
std::string icon_stream(const std::vector<made_run> &runs);
// The stream of 128 x 128 pixels: repeated pixels as runs, the rest as
// literal stretches.
std::string icon_stream_of(const std::vector<uint16_t> &pixels);
// The stream of the pixels as runs only (a pixel on its own a run of
// one), the longest runs split until there are `runs` of them, so that
// the stream takes 4 x runs bytes; empty when the pixels need more runs.
std::string icon_stream_of_runs(const std::vector<uint16_t> &pixels, size_t runs);
// A 16-bit texel of 8-bit channels (5 bits each kept) and the alpha bit.
uint16_t icon_texel(uint8_t r, uint8_t g, uint8_t b, bool alpha = true);

struct made_vertex {
    float x, y, z;    // in the file's frame: y down, z away from the viewer
    float nx, ny, nz; // the normal, same frame
    float u, v;       // texture coordinates, 0..1
    uint8_t colour[4] = {255, 255, 255, 255};
};

struct made_icon {
    std::vector<made_vertex> vertices; // three to a triangle
    std::vector<uint16_t> texture;     // 128 x 128 texels, top row first
    bool compressed = true;            // texture type 0 (run-length) or 7 (plain)
    // With compressed, a stream given as it is instead of the texture's.
    std::string stream;
    bool stream_given = false;
};
// The icon file of one shape; its animation one frame of shape 0.
std::string icon_file(const made_icon &icon);

struct made_icon_sys {
    std::string title_sjis;
    uint16_t line_break = 0;
    uint32_t corners[4][4] = {}; // TL, TR, BL, BR x (r, g, b, a), 0..0x80
    float light_dirs[3][4] = {};
    float light_colours[3][4] = {};
    float ambient[4] = {1, 1, 1, 1};
    std::string icon_name; // all three names
};
// The 964 bytes of icon.sys.
std::string icon_sys_file(const made_icon_sys &sys);

// A square of side 2 at depth z facing the viewer (two triangles), with
// the texture's corners at its corners.
std::vector<made_vertex> icon_square(float z, float half = 1.0f);
// A box of the three half-sizes, its faces' normals outward, each face
// taking the whole texture, centred on (cx, cy, cz).
std::vector<made_vertex> icon_box(float hx, float hy, float hz, float cx = 0, float cy = 0,
                                  float cz = 0);
// A double pyramid: apexes at y = -top and y = bottom, four corners of
// radius r between them, each face's normal its own.
std::vector<made_vertex> icon_gem(float top, float bottom, float r);
// Vertices and normals turned about the vertical axis by yaw, then about
// the horizontal axis by pitch (radians).
void icon_turn(std::vector<made_vertex> *vertices, float yaw, float pitch);

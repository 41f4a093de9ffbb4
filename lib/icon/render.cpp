#include "render.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr int SIDE = ICON_PICTURE_SIDE;

float finite_or_zero(float f) {
    return std::isfinite(f) ? f : 0.0f;
}

struct vec3 {
    float x, y, z;
};

float dot(const vec3 &a, const vec3 &b) {
    return a.x * b.x + a.y * b.y + a.z * b.z;
}

vec3 normalised(vec3 v) {
    const float len = std::sqrt(dot(v, v));
    if (!(len > 1e-12f) || !std::isfinite(len)) return {0, 0, 0};
    return {v.x / len, v.y / len, v.z / len};
}

uint8_t to_byte(float f) {
    if (!(f > 0.0f)) return 0;
    if (f >= 1.0f) return 255;
    return uint8_t(f * 255.0f + 0.5f);
}

// The lights in the viewer's frame, ready for the pixels.
struct lighting {
    vec3 dirs[3];
    float colours[3][3];
    float ambient[3];
};

lighting lighting_of(const icon_sys &sys) {
    lighting l{};
    for (int i = 0; i < 3; i++) {
        l.dirs[i] =
            normalised({finite_or_zero(sys.light_dirs[i][0]), finite_or_zero(sys.light_dirs[i][1]),
                        finite_or_zero(sys.light_dirs[i][2])});
        for (int k = 0; k < 3; k++) l.colours[i][k] = finite_or_zero(sys.light_colours[i][k]);
    }
    for (int k = 0; k < 3; k++) l.ambient[k] = finite_or_zero(sys.ambient[k]);
    return l;
}

// One vertex on the picture: position in pixels, depth (larger is nearer
// the viewer) and what is interpolated across the triangle.
struct screen_vertex {
    float x, y, z;
    float u, v;
    float r, g, b;
    float nx, ny, nz;
};

} // namespace

void icon_render_background(const icon_sys &sys, std::vector<uint8_t> *rgba) {
    rgba->resize(size_t(SIDE) * SIDE * 4);
    float corner[4][3];
    for (int c = 0; c < 4; c++)
        for (int k = 0; k < 3; k++)
            corner[c][k] = float(std::min<uint32_t>(sys.corners[c][k], 0x80)) / 128.0f;
    for (int y = 0; y < SIDE; y++) {
        const float fy = (float(y) + 0.5f) / float(SIDE);
        for (int x = 0; x < SIDE; x++) {
            const float fx = (float(x) + 0.5f) / float(SIDE);
            uint8_t *p = rgba->data() + (size_t(y) * SIDE + size_t(x)) * 4;
            for (int k = 0; k < 3; k++) {
                const float top = corner[0][k] * (1 - fx) + corner[1][k] * fx;
                const float bottom = corner[2][k] * (1 - fx) + corner[3][k] * fx;
                p[k] = to_byte(top * (1 - fy) + bottom * fy);
            }
            p[3] = 255;
        }
    }
}

void icon_render(const icon_model &model, const icon_sys &sys, std::vector<uint8_t> *rgba) {
    icon_render_background(sys, rgba);
    const size_t count = model.vertex_count;
    const size_t stride = size_t(model.shapes) * 4;
    if (count < 3 || model.positions.size() < count * stride ||
        model.texture.size() < size_t(ICON_TEXTURE_SIDE) * ICON_TEXTURE_SIDE * 4)
        return;

    // Centre and scale from the first shape, in the viewer's frame
    // (x, -y, -z): the largest distance from the centre in x or y, plus
    // 5 %, fills half the picture.
    float min_x = 1e30f, max_x = -1e30f, min_y = 1e30f, max_y = -1e30f;
    for (size_t i = 0; i < count; i++) {
        const float x = model.positions[i * stride], y = -model.positions[i * stride + 1];
        min_x = std::min(min_x, x);
        max_x = std::max(max_x, x);
        min_y = std::min(min_y, y);
        max_y = std::max(max_y, y);
    }
    const float cx = (min_x + max_x) / 2, cy = (min_y + max_y) / 2;
    const float extent = std::max(max_x - min_x, max_y - min_y) / 2 * 1.05f;
    const float scale = extent > 0 ? float(SIDE) / 2 / extent : 1.0f;

    const lighting light = lighting_of(sys);
    std::vector<float> depth(size_t(SIDE) * SIDE, -1e30f);
    for (size_t t = 0; t + 2 < count; t += 3) {
        screen_vertex s[3];
        for (int k = 0; k < 3; k++) {
            const size_t i = t + size_t(k);
            const float *p = &model.positions[i * stride];
            const float *n = &model.normals[i * 4];
            const uint8_t *c = &model.colours[i * 4];
            s[k] = {float(SIDE) / 2 + (p[0] - cx) * scale,
                    float(SIDE) / 2 - (-p[1] - cy) * scale,
                    -p[2],
                    model.uvs[i * 2],
                    model.uvs[i * 2 + 1],
                    float(c[0]) / 255.0f,
                    float(c[1]) / 255.0f,
                    float(c[2]) / 255.0f,
                    n[0],
                    -n[1],
                    -n[2]};
        }
        float area = (s[1].x - s[0].x) * (s[2].y - s[0].y) - (s[1].y - s[0].y) * (s[2].x - s[0].x);
        if (area == 0) continue;
        if (area < 0) {
            std::swap(s[1], s[2]);
            area = -area;
        }
        const float inv_area = 1.0f / area;
        const int x0 = std::max(0, int(std::floor(std::min({s[0].x, s[1].x, s[2].x}))));
        const int x1 = std::min(SIDE - 1, int(std::ceil(std::max({s[0].x, s[1].x, s[2].x}))));
        const int y0 = std::max(0, int(std::floor(std::min({s[0].y, s[1].y, s[2].y}))));
        const int y1 = std::min(SIDE - 1, int(std::ceil(std::max({s[0].y, s[1].y, s[2].y}))));
        for (int y = y0; y <= y1; y++) {
            const float py = float(y) + 0.5f;
            for (int x = x0; x <= x1; x++) {
                const float px = float(x) + 0.5f;
                // Edge functions: each the weight of the vertex opposite.
                const float w0 =
                    (s[2].x - s[1].x) * (py - s[1].y) - (s[2].y - s[1].y) * (px - s[1].x);
                const float w1 =
                    (s[0].x - s[2].x) * (py - s[2].y) - (s[0].y - s[2].y) * (px - s[2].x);
                const float w2 =
                    (s[1].x - s[0].x) * (py - s[0].y) - (s[1].y - s[0].y) * (px - s[0].x);
                if (w0 < 0 || w1 < 0 || w2 < 0) continue;
                const float b0 = w0 * inv_area, b1 = w1 * inv_area, b2 = w2 * inv_area;
                const float z = b0 * s[0].z + b1 * s[1].z + b2 * s[2].z;
                float &d = depth[size_t(y) * SIDE + size_t(x)];
                if (z <= d) continue;
                d = z;
                const float u = b0 * s[0].u + b1 * s[1].u + b2 * s[2].u;
                const float v = b0 * s[0].v + b1 * s[1].v + b2 * s[2].v;
                const int tx =
                    std::clamp(int(std::floor(u * ICON_TEXTURE_SIDE)), 0, ICON_TEXTURE_SIDE - 1);
                const int ty =
                    std::clamp(int(std::floor(v * ICON_TEXTURE_SIDE)), 0, ICON_TEXTURE_SIDE - 1);
                const uint8_t *texel =
                    &model.texture[(size_t(ty) * ICON_TEXTURE_SIDE + size_t(tx)) * 4];
                const vec3 normal = normalised({b0 * s[0].nx + b1 * s[1].nx + b2 * s[2].nx,
                                                b0 * s[0].ny + b1 * s[1].ny + b2 * s[2].ny,
                                                b0 * s[0].nz + b1 * s[1].nz + b2 * s[2].nz});
                float lit[3];
                for (int k = 0; k < 3; k++) lit[k] = light.ambient[k];
                for (int l = 0; l < 3; l++) {
                    const float f = std::max(0.0f, dot(light.dirs[l], normal));
                    for (int k = 0; k < 3; k++) lit[k] += f * light.colours[l][k];
                }
                const float base[3] = {(b0 * s[0].r + b1 * s[1].r + b2 * s[2].r) * texel[0],
                                       (b0 * s[0].g + b1 * s[1].g + b2 * s[2].g) * texel[1],
                                       (b0 * s[0].b + b1 * s[1].b + b2 * s[2].b) * texel[2]};
                uint8_t *out = rgba->data() + (size_t(y) * SIDE + size_t(x)) * 4;
                for (int k = 0; k < 3; k++) out[k] = to_byte(base[k] / 255.0f * lit[k]);
                out[3] = 255;
            }
        }
    }
}

void icon_placeholder(std::vector<uint8_t> *rgba) {
    rgba->resize(size_t(SIDE) * SIDE * 4);
    for (int y = 0; y < SIDE; y++)
        for (int x = 0; x < SIDE; x++) {
            const bool frame = x < 4 || y < 4 || x >= SIDE - 4 || y >= SIDE - 4;
            uint8_t *p = rgba->data() + (size_t(y) * SIDE + size_t(x)) * 4;
            p[0] = p[1] = p[2] = frame ? 0x70 : 0xA0;
            p[3] = 255;
        }
}

bool icon_draw_save(const std::vector<uint8_t> &sys_bytes, const std::vector<uint8_t> &icon_bytes,
                    std::vector<uint8_t> *rgba, std::string *why) {
    icon_sys sys;
    icon_model model;
    if (!icon_sys_read(sys_bytes.data(), sys_bytes.size(), &sys, why) ||
        !icon_read(icon_bytes.data(), icon_bytes.size(), &model, why)) {
        icon_placeholder(rgba);
        return false;
    }
    icon_render(model, sys, rgba);
    return true;
}

// Drawing one icon of 1,500 vertices (500 triangles of a rippled sheet,
// textured and lit by three lights) at 128 x 128 on one core: target at
// most 2 ms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "icon.h"
#include "iconwrite.h"
#include "render.h"

namespace {

icon_model rippled_sheet() {
    made_icon icon;
    icon.texture.resize(128 * 128);
    for (size_t i = 0; i < icon.texture.size(); i++)
        icon.texture[i] = icon_texel(uint8_t(i * 7), uint8_t(i >> 6), uint8_t(i >> 3));
    // 25 x 10 cells of two triangles each.
    auto at = [](int i, int j) {
        const float x = float(i) / 25 * 8 - 4, y = float(j) / 10 * 8 - 4;
        const float z = std::sin(x * 1.3f) * std::cos(y * 0.9f);
        return made_vertex{x, y, z, -0.3f, 0.2f, -1.0f, float(i) / 25, float(j) / 10};
    };
    for (int i = 0; i < 25; i++)
        for (int j = 0; j < 10; j++)
            for (const made_vertex &v : {at(i, j), at(i + 1, j), at(i, j + 1), at(i + 1, j),
                                         at(i + 1, j + 1), at(i, j + 1)})
                icon.vertices.push_back(v);
    const std::string bytes = icon_file(icon);
    icon_model m;
    std::string why;
    if (!icon_read(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), &m, &why))
        abort();
    return m;
}

void render_icon_1500_vertices(benchmark::State &state) {
    const icon_model model = rippled_sheet();
    icon_sys sys;
    for (int l = 0; l < 3; l++) {
        sys.light_dirs[l][l] = 1.0f;
        for (int k = 0; k < 3; k++) sys.light_colours[l][k] = 0.3f;
    }
    for (int k = 0; k < 3; k++) sys.ambient[k] = 0.3f;
    std::vector<uint8_t> rgba;
    for (auto _ : state) {
        icon_render(model, sys, &rgba);
        benchmark::DoNotOptimize(rgba.data());
    }
    state.counters["vertices"] = double(model.vertex_count);
}

BENCHMARK(render_icon_1500_vertices)->Unit(benchmark::kMicrosecond);

} // namespace

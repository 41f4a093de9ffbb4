// Fuzz target: icon.sys and icon files from any bytes. Whatever the input,
// a read either gives a model that draws or one line of why.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "icon.h"
#include "render.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    icon_sys sys;
    std::string why;
    if (!icon_sys_read(data, size, &sys, &why) && (why.empty() || why.find('\n') != why.npos))
        abort();
    icon_model model;
    why.clear();
    std::vector<uint8_t> rgba;
    if (icon_read(data, size, &model, &why)) {
        icon_render(model, sys, &rgba);
        if (rgba.size() != size_t(ICON_PICTURE_SIDE) * ICON_PICTURE_SIDE * 4) abort();
    } else if (why.empty() || why.find('\n') != why.npos) {
        abort();
    }
    return 0;
}

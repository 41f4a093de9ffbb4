// The icon as the console's browser shows it, drawn in software: the first
// shape of the model, textured, lit by icon.sys's three lights and ambient
// colour, depth-tested, over the gradient of the four background corners;
// seen from the front (an orthographic view along the viewer's -z), the
// model centred and scaled to fill the picture.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "icon.h"

constexpr int ICON_PICTURE_SIDE = 128;

// The picture, ICON_PICTURE_SIDE squared x (r, g, b, a), top row first,
// every pixel opaque. Triangles are the vertices three at a time, drawn
// whichever way they wind.
void icon_render(const icon_model &model, const icon_sys &sys, std::vector<uint8_t> *rgba);

// Only the background gradient of icon.sys.
void icon_render_background(const icon_sys &sys, std::vector<uint8_t> *rgba);

// The picture shown for a save whose icon can not be drawn: plain grey
// with a darker frame.
void icon_placeholder(std::vector<uint8_t> *rgba);

// A save's picture from the bytes of its icon.sys and of the icon file it
// names: drawn into rgba, or false with *why (one line, from the reader)
// and the placeholder in rgba.
bool icon_draw_save(const std::vector<uint8_t> &sys_bytes, const std::vector<uint8_t> &icon_bytes,
                    std::vector<uint8_t> *rgba, std::string *why);

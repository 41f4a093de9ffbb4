// PNG files of RGBA pictures, through the system's libpng.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The PNG bytes of a picture of width x height x (r, g, b, a), top row
// first. False (with *why) when libpng refuses it.
bool png_encode_rgba(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height,
                     std::vector<uint8_t> *png, std::string *why);

// A PNG's pixels as RGBA. False (with *why) when the bytes are no PNG.
bool png_decode_rgba(const uint8_t *bytes, size_t size, std::vector<uint8_t> *rgba, uint32_t *width,
                     uint32_t *height, std::string *why);

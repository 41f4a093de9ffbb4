#include "pngfile.h"

#include <png.h>

bool png_encode_rgba(const std::vector<uint8_t> &rgba, uint32_t width, uint32_t height,
                     std::vector<uint8_t> *png, std::string *why) {
    if (rgba.size() != size_t(width) * height * 4) {
        *why = "the picture's size does not match its pixels";
        return false;
    }
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = width;
    image.height = height;
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    // The first call only measures.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgba.data(), 0, nullptr)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    png->resize(size);
    if (!png_image_write_to_memory(&image, png->data(), &size, 0, rgba.data(), 0, nullptr)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    png->resize(size);
    return true;
}

bool png_decode_rgba(const uint8_t *bytes, size_t size, std::vector<uint8_t> *rgba, uint32_t *width,
                     uint32_t *height, std::string *why) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes, size)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    image.format = PNG_FORMAT_RGBA;
    rgba->resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, rgba->data(), 0, nullptr)) {
        *why = image.message;
        png_image_free(&image);
        return false;
    }
    *width = image.width;
    *height = image.height;
    return true;
}

#include "words.h"

#include <cstdarg>
#include <cstdio>

const char *with_commas(char *out, long count) {
    char digits[24];
    // Negating in unsigned arithmetic also holds for the lowest long, whose positive value no long
    // can hold.
    const unsigned long magnitude =
        count < 0 ? 0UL - static_cast<unsigned long>(count) : static_cast<unsigned long>(count);
    const int n = snprintf(digits, sizeof digits, "%lu", magnitude);
    char *o = out;
    if (count < 0) *o++ = '-';
    for (int i = 0; i < n; i++) {
        // For 16017, n is 5 and the comma falls at i = 2.
        if (i > 0 && (n - i) % 3 == 0) *o++ = ',';
        *o++ = digits[i];
    }
    *o = '\0';
    return out;
}

std::string text_of_list(const char *format, va_list args) {
    va_list again;
    va_copy(again, args);
    const int n = vsnprintf(nullptr, 0, format, args);
    std::string text(size_t(n > 0 ? n : 0), '\0');
    vsnprintf(text.data(), text.size() + 1, format, again);
    va_end(again);
    return text;
}

std::string text_of(const char *format, ...) {
    va_list args;
    va_start(args, format);
    std::string text = text_of_list(format, args);
    va_end(args);
    return text;
}

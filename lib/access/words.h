// The words that go with counts in the programs' texts.
#pragma once

#include <cstdarg>
#include <string>

// "page" for 1, "pages" otherwise: the word that goes with a count.
inline const char *plural(long count, const char *one, const char *many) {
    return count == 1 ? one : many;
}
// A count with thousands separators ("16,017") into out, which holds at
// least 28 bytes; returns out.
const char *with_commas(char *out, long count);
// A text made as printf makes it, whatever its length.
std::string text_of(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The same from a va_list (args is used up).
std::string text_of_list(const char *format, va_list args) __attribute__((format(printf, 1, 0)));

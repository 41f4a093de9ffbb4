/*
 * Writes a count in decimal with a comma between groups of three digits.
 */
#include "words.h"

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

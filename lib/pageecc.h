// Page ECC: the three-byte ECC of each 128-byte quarter of a page's data,
// stored in the page's spare area, computed, compared and rewritten.
#pragma once

#include <cstdint>

// Fills ecc[0..2] with E0 E1 E2 of the 128 bytes at data.
void ecc_calc_quarter(uint8_t *ecc, const uint8_t *data);
// Brings the four stored ECC groups of a 528-byte page into line with its
// data; returns how many groups were rewritten (0 to 4).
int16_t ecc_fix_page(uint8_t *page);

// The simulated card's own page ECC: the three-byte group of each 128-byte
// quarter of a page's data, worked out bit by bit from the definition. The
// simulator makes the spare area of a data-only image's pages with it, and
// shares no code with the host's ECC, so that a fault there shows against
// the card instead of being repeated by it.
#pragma once

#include <cstdint>

namespace simint {

// E0 E1 E2 of the 128 bytes at data into group[0..2].
void sim_ecc_quarter(const uint8_t *data, uint8_t group[3]);

// The 528-byte page that 512 data bytes stand for, written to page (which
// must not overlap data): data of all 0xFF is an erased page, 528 bytes
// 0xFF; other data gets its four groups at bytes 512-523 and zeros at
// 524-527, as the console writes a page.
void sim_ecc_make_page(uint8_t *page, const uint8_t *data);

} // namespace simint

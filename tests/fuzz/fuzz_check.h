// The file-system check for the fuzz target, in a part of its own: the
// test card builder's names for modes differ from the layout header's.
#pragma once

#include <cstdint>

// Checks the card; false when a fault's text is empty or more than one line.
bool check_card_in_lines(uint16_t base);

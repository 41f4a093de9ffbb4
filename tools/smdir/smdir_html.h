// smdir /h: the card as one self-contained HTML page, each save as a card
// with its drawn icon, title, name, size, time and marks, and the free
// space with a bar of used and free.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

// After the format check (smdir_check): the saves listed with their
// icons, and the page written to out (*written set then); their damage is
// held for smdir_verdict. 0 when every save was read whole (a save without
// a drawable icon gets a placeholder and one line on stderr, and counts as
// read), else 1.
int16_t smdir_html_report(uint16_t base, FILE *out, bool *written);

// Text for HTML: & < > " ' as references, control characters as U+FFFD
// replacement signs, and bytes that are no UTF-8 as well.
std::string html_escape(const std::string &text);

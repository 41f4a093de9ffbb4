// Console keyboard: a key-available test and a read of one key without echo.
// On a terminal, input is switched to non-canonical mode without echo while
// a question waits, and restored afterwards (and at exit). When stdin is not
// a terminal its bytes are read in turn as keys.
#pragma once

#include <cstdint>

// True when a key can be read without waiting (also at end of input, so that
// key_read can report it). Waits at most timeout_ms for one.
bool key_available(int timeout_ms);
// One key without echo, 0..255; -1 at end of input or when interrupted.
int16_t key_read();
// Switches a terminal to single keys without echo at once (key_available
// and key_read do it too), so that a key typed as soon as a question shows
// is not echoed.
void keyboard_begin();
// Gives the terminal back its settings (harmless when nothing was changed).
void keyboard_restore();

#include "keyboard.h"

#include <cstdlib>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool raw_mode = false;
termios saved{};

void enter_raw() {
    if (raw_mode || !isatty(0)) return;
    if (tcgetattr(0, &saved) != 0) return;
    static bool registered = false;
    if (!registered) {
        registered = true;
        atexit(keyboard_restore);
    }
    termios t = saved;
    t.c_lflag &= tcflag_t(~(ICANON | ECHO));
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (tcsetattr(0, TCSANOW, &t) == 0) raw_mode = true;
}

} // namespace

void keyboard_begin() {
    enter_raw();
}

void keyboard_restore() {
    if (!raw_mode) return;
    tcsetattr(0, TCSANOW, &saved);
    raw_mode = false;
}

bool key_available(int timeout_ms) {
    enter_raw();
    pollfd p{0, POLLIN, 0};
    int n = poll(&p, 1, timeout_ms);
    // End of input and errors count as "available": key_read reports them.
    return n > 0;
}

int16_t key_read() {
    enter_raw();
    unsigned char c = 0;
    // A signal (EINTR), the end of input and a read error all end the wait.
    if (read(0, &c, 1) == 1) return c;
    return -1;
}

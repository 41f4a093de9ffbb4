#include "cardread.h"

#include <cstdio>
#include <cstring>

#include "flash.h"
#include "progress.h"
#include "stop.h"

namespace {

struct read_state {
    card_page_callback callback;
    void *user;
    uint16_t pages; // pages taken so far
    bool stopped;
};

int16_t take_page(uint8_t *page, void *user) {
    auto *state = static_cast<read_state *>(user);
    if (card_stop()) {
        state->stopped = true;
        return -1;
    }
    if (state->pages % PAGES_PER_BLOCK == 0) {
        progress_block(int16_t(state->pages / PAGES_PER_BLOCK + 1), PROGRESS_RETURN_AFTER);
    }
    if (state->callback(page, state->pages, state->user) != 0) {
        state->stopped = true;
        return -1;
    }
    state->pages++;
    return 0;
}

} // namespace

int16_t card_read_all(uint16_t base, card_page_callback callback, void *user) {
    uint8_t page[PAGE_SIZE];
    read_state state{callback, user, 0, false};
    if (flash_read_pages(base, page, 0, int16_t(PAGE_COUNT), take_page, &state) != 0) return -1;
    return state.stopped || state.pages != PAGE_COUNT ? -2 : 0;
}

int16_t card_read_blocks(uint16_t base, const uint8_t *wanted, card_page_callback callback,
                         void *user) {
    uint8_t page[PAGE_SIZE];
    read_state state{callback, user, 0, false};
    uint16_t block = 0;
    while (block < BLOCK_COUNT) {
        uint16_t end = block;
        const bool read = wanted[block] != 0;
        while (end < BLOCK_COUNT && (wanted[end] != 0) == read) end++;
        const auto count = int16_t((end - block) * PAGES_PER_BLOCK);
        if (read) {
            if (flash_read_pages(base, page, uint16_t(block * PAGES_PER_BLOCK), count, take_page,
                                 &state) != 0)
                return -1;
        } else {
            for (int16_t i = 0; i < count && !state.stopped; i++) {
                memset(page, 0xFF, sizeof page);
                take_page(page, &state);
            }
        }
        if (state.stopped) return -2;
        block = end;
    }
    return state.pages != PAGE_COUNT ? -2 : 0;
}

#include "cardread.h"

#include <cstdio>
#include <cstring>

#include "flash.h"
#include "stop.h"

namespace {

struct read_state {
    card_page_callback callback;
    void *user;
    card_block_callback block_started;
    uint16_t pages; // pages taken so far
    bool stopped;
};

int16_t take_page(uint8_t *page, void *user) {
    auto *state = static_cast<read_state *>(user);
    if (card_stop()) {
        state->stopped = true;
        return -1;
    }
    if (state->pages % PAGES_PER_BLOCK == 0 && state->block_started)
        state->block_started(int16_t(state->pages / PAGES_PER_BLOCK + 1));
    if (state->callback(page, state->pages, state->user) != 0) {
        state->stopped = true;
        return -1;
    }
    state->pages++;
    return 0;
}

} // namespace

int16_t card_read_all(uint16_t base, card_page_callback callback, void *user,
                      card_block_callback block_started) {
    uint8_t page[PAGE_SIZE];
    read_state state{callback, user, block_started, 0, false};
    if (flash_read_pages(base, page, 0, int16_t(PAGE_COUNT), take_page, &state) != 0) return -1;
    return state.stopped || state.pages != PAGE_COUNT ? -2 : 0;
}

int16_t card_read_blocks(uint16_t base, const uint8_t *wanted,
                         const std::vector<std::vector<uint8_t>> *known,
                         card_page_callback callback, void *user,
                         card_block_callback block_started) {
    // Each page is read, handed over from known, or handed over erased.
    enum : uint8_t { READ, KNOWN, ERASED };
    const auto kind = [&](uint16_t address) -> uint8_t {
        if (!wanted[address / PAGES_PER_BLOCK]) return ERASED;
        return known && (*known)[address].size() == PAGE_SIZE ? KNOWN : READ;
    };
    uint8_t page[PAGE_SIZE];
    read_state state{callback, user, block_started, 0, false};
    uint16_t at = 0;
    while (at < PAGE_COUNT) {
        const uint8_t k = kind(at);
        uint16_t end = at;
        while (end < PAGE_COUNT && kind(end) == k) end++;
        if (k == READ) {
            if (flash_read_pages(base, page, at, int16_t(end - at), take_page, &state) != 0)
                return -1;
        } else {
            for (uint16_t p = at; p < end && !state.stopped; p++) {
                if (k == KNOWN)
                    memcpy(page, (*known)[p].data(), PAGE_SIZE);
                else
                    memset(page, 0xFF, sizeof page);
                take_page(page, &state);
            }
        }
        if (state.stopped) return -2;
        at = end;
    }
    return state.pages != PAGE_COUNT ? -2 : 0;
}

#include "flash.h"

#include "adapter.h"

namespace {

// A(x): one adapter control byte.
inline void control(uint16_t base, uint8_t value) {
    adapter_write(base, 1, &value, 1);
}
// B(x): one byte on the card bus.
inline void bus(uint16_t base, uint8_t value) {
    adapter_write(base, 0, &value, 1);
}

// Reads the adapter status byte until the card is no longer busy, at most
// BUSY_POLLS times. True when the card became ready.
bool busy_poll(uint16_t base) {
    for (int16_t n = BUSY_POLLS; n != 0; n--) {
        if (!(adapter_read_byte(base, 1) & STATUS_BUSY)) return true;
    }
    return false;
}

// After a time-out: a reset breaks off what the card is doing, and the card
// stays busy until the reset has taken effect (longest when it stops an
// erase or a program), so the reset is waited out before the caller may
// send the next command.
void break_off(uint16_t base) {
    flash_reset(base);
    busy_poll(base);
}

// Before a command that follows a reset: the card ignores commands until the
// reset has taken effect, which a slow port hides and a fast one does not,
// so the card is polled first. Nothing is read when no reset is outstanding.
// False (after breaking off) when the card stays busy.
bool settled(uint16_t base) {
    if (!flash_reset_pending || busy_poll(base)) return true;
    break_off(base);
    return false;
}

// A read (0x00) or program (0x80) command with column 0 and the page
// address, ready for the data phase.
void page_setup(uint16_t base, uint8_t command, uint16_t page_address) {
    control(base, ADAPTER_DATA);
    flash_command(base, command);
    control(base, ADAPTER_ADDRESS);
    bus(base, 0x00);
    bus(base, uint8_t(page_address & 0xFF));
    bus(base, uint8_t(page_address >> 8));
    control(base, ADAPTER_DATA);
}

// Erase setup, the two page-address bytes and the confirm command.
void erase_command(uint16_t base, uint8_t low, uint8_t high) {
    flash_command(base, 0x60);
    control(base, ADAPTER_ADDRESS);
    bus(base, low);
    bus(base, high);
    flash_command(base, 0xD0);
}

} // namespace

// Port accesses of the steps above: a control byte or a bus byte is one
// strobed write, a command two.
constexpr int64_t ONE_BYTE = write_accesses(1);
constexpr int64_t COMMAND = 2 * ONE_BYTE;
constexpr int64_t PAGE_SETUP = ONE_BYTE + COMMAND + ONE_BYTE + 3 * ONE_BYTE + ONE_BYTE;
constexpr int64_t RESET = 5 * ONE_BYTE;

int64_t flash_card_read_accesses(int16_t mode) {
    return PAGE_SETUP + read_accesses(mode, 1) + PAGE_COUNT * read_accesses(mode, PAGE_SIZE) +
           RESET;
}

int64_t flash_card_write_accesses(int16_t mode) {
    const int64_t status = COMMAND + ONE_BYTE + read_accesses(mode, 1) + ONE_BYTE;
    const int64_t erase =
        COMMAND + ONE_BYTE + 2 * ONE_BYTE + COMMAND + read_accesses(mode, 1) + status;
    const int64_t program = PAGE_SETUP + read_accesses(mode, 1) + write_accesses(PAGE_SIZE) +
                            COMMAND + read_accesses(mode, 1) + status;
    return BLOCK_COUNT * erase + PAGE_COUNT * program;
}

void flash_command(uint16_t base, uint8_t command) {
    control(base, ADAPTER_COMMAND);
    bus(base, command);
}

int16_t flash_read_id(uint16_t base, uint8_t *buffer) {
    flash_reset(base);
    if (!settled(base)) return -1;
    flash_command(base, 0x90);
    control(base, ADAPTER_ADDRESS);
    bus(base, 0x00);
    control(base, ADAPTER_DATA);
    adapter_read(base, 0, buffer, 3);
    return 0;
}

int16_t flash_read_status(uint16_t base) {
    flash_command(base, 0x70);
    control(base, ADAPTER_DATA);
    return adapter_read_byte(base, 1);
}

int16_t flash_erase_block(uint16_t base, uint16_t page_address) {
    if (!settled(base)) return -1;
    erase_command(base, uint8_t(page_address & 0xFF), uint8_t(page_address >> 8));
    if (!busy_poll(base)) {
        break_off(base);
        return -1;
    }
    int16_t status = flash_read_status(base);
    control(base, ADAPTER_IDLE);
    return (status & STATUS_FAIL) ? -1 : 0;
}

int16_t flash_erase_blocks(uint16_t base, int16_t count) {
    int16_t result = 0;
    for (int16_t i = 0; i < count; i++) {
        if (!settled(base)) return -1;
        erase_command(base, uint8_t((i * 16) & 0xFF), uint8_t((i >> 4) & 0xFF));
        if (!busy_poll(base)) {
            break_off(base);
            return -1;
        }
        int16_t status = flash_read_status(base);
        control(base, ADAPTER_IDLE);
        if (status & STATUS_FAIL) result--;
    }
    return result;
}

int16_t flash_read_pages(uint16_t base, uint8_t *buffer, uint16_t page_address, int16_t count,
                         page_callback callback, void *user) {
    if (!settled(base)) return -1;
    page_setup(base, 0x00, page_address);
    if (!busy_poll(base)) {
        break_off(base);
        return -1;
    }
    while (count > 0) {
        adapter_read(base, 0, buffer, PAGE_SIZE);
        if (!callback) {
            buffer += PAGE_SIZE;
            count--;
        } else {
            if (callback(buffer, user) != 0) break;
            count--;
        }
    }
    flash_reset(base);
    return 0;
}

int16_t flash_read_cluster(uint16_t base, uint8_t *buffer, uint16_t page_address) {
    if (!settled(base)) return -1;
    // Written byte by byte; the bytes on the wire are those of page_setup.
    adapter_write_byte(base, 1, ADAPTER_DATA);
    adapter_write_byte(base, 1, ADAPTER_COMMAND);
    adapter_write_byte(base, 0, 0x00);
    adapter_write_byte(base, 1, ADAPTER_ADDRESS);
    adapter_write_byte(base, 0, 0x00);
    adapter_write_byte(base, 0, page_address & 0xFF);
    adapter_write_byte(base, 0, page_address >> 8);
    adapter_write_byte(base, 1, ADAPTER_DATA);
    if (!busy_poll(base)) {
        break_off(base);
        return -1;
    }
    // The first page's spare bytes land in 512..527 and are overwritten by
    // the second page's first data bytes.
    adapter_read(base, 0, buffer, PAGE_SIZE);
    adapter_read(base, 0, buffer + PAGE_DATA_SIZE, PAGE_DATA_SIZE);
    flash_reset(base);
    return 0;
}

int16_t flash_read_pages_ext(uint16_t base, uint8_t *buffer, uint16_t page_address, int16_t count,
                             page_callback callback, void *user) {
    if (!settled(base)) return -1;
    flash_command(base, 0x5A);
    flash_command(base, 0xB5);
    return flash_read_pages(base, buffer, page_address, count, callback, user);
}

int16_t flash_program_page(uint16_t base, const uint8_t *data, uint16_t page_address) {
    if (!settled(base)) return -2;
    page_setup(base, 0x80, page_address);
    if (!busy_poll(base)) {
        break_off(base);
        return -2;
    }
    adapter_write(base, 0, data, PAGE_SIZE);
    flash_command(base, 0x10);
    if (!busy_poll(base)) {
        break_off(base);
        return -2;
    }
    int16_t status = flash_read_status(base);
    control(base, ADAPTER_IDLE);
    return (status & STATUS_FAIL) ? -1 : 0;
}

// The frame's half with a port: the base port, the connect with its retry,
// the card check, the confirmation and the way out of every run that may
// touch the adapter.
#include <cstdio>

#include "adapter.h"
#include "flash.h"
#include "frame.h"

#include "cardwrite.h"
#include "frame_parts.h"
#include "port.h"
#include "progress.h"
#include "stop.h"

namespace {

// Releases the file and gives the port back: the way out before any adapter
// contact, and the last step of every later failure.
int fail_before_connect(tool_run *run) {
    if (run->tool->fail_cleanup) run->tool->fail_cleanup(run);
    port_release();
    return 1;
}

// The one path every failure after the base port was looked up takes.
int fail_after_connect(tool_run *run) {
    adapter_disconnect(run->base);
    return fail_before_connect(run);
}

// After a connect or card check that failed: where to look next.
void point_to_smprobe() {
    fputs("Run smprobe to check the port, the adapter and the card step by step.\n", stderr);
}

bool card_is_set(tool_run *run) {
    uint8_t status = tool_card_status(run);
    if (status & STATUS_CARD_SET) return true;
    fprintf(stderr, run->tool->no_card_message, status);
    point_to_smprobe();
    tool_close_adapter(run);
    return false;
}

// The end of a run whose work ran: the progress line ended, the tool's
// finish, the disconnect and the port given back (neither does anything
// where there was none); the exit status.
int end_run(tool_run *run, int16_t r) {
    progress_end();
    // The work looks at the interrupt between its steps; when it still ran
    // to its end, the run is complete whenever the signal came.
    int16_t finished = run->tool->finish ? run->tool->finish(run, r) : 0;
    tool_disconnect(run);
    port_release();
    // On the terminal the progress line was on, that line is ended already.
    if (card_stop_requested && r != 0)
        fputs(progress_shares_stderr()
                  ? "Interrupted: stopped after the current operation, adapter disconnected.\n"
                  : interrupt_line("\nInterrupted: stopped after the current operation, "
                                   "adapter disconnected.\n"),
              stderr);
    return (r == 0 && finished == 0) ? 0 : 1;
}

} // namespace

bool tool_refuses_port_file(const char *name) {
    return tool_refuses_port_file_shown(name, name);
}

bool tool_refuses_port_file_shown(const char *path, const char *shown) {
    if (!path || !port_holds_file(path)) return false;
    fprintf(stderr, "Can not use file \"%s\": it is the card's own file (SMLINK_PORT).\n", shown);
    return true;
}

// The blocks a file-system writer rewrites are few and far apart, so the
// line names the block and nothing more (no share of the card, no time).
void tool_tell_write_failure() {
    progress_message_follows();
    fprintf(stderr, "\n%s\n", block_write_failure());
}

void tool_show_block(int16_t block, const write_progress *, void *) {
    progress_block_only(int16_t(block + 1));
}

int16_t tool_connect(tool_run *run, int16_t byte_mode) {
    if (run->connected) {
        adapter_disconnect(run->base);
        delay_ms(200);
    }
    run->connected = true;
    int16_t r = adapter_connect(run->base, byte_mode);
    if (r < 0) {
        adapter_disconnect(run->base);
        delay_ms(200);
        r = adapter_connect(run->base, byte_mode);
    }
    return r;
}

void tool_disconnect(tool_run *run) {
    if (run->connected) adapter_disconnect(run->base);
    run->connected = false;
}

uint8_t tool_card_status(tool_run *run) {
    uint16_t base = run->base;
    delay_ms(200);
    const bool writes = run->tool->run_writes && run->tool->run_writes();
    adapter_write_byte(base, 1, writes ? ADAPTER_OPEN_WRITE : run->tool->card_control);
    delay_ms(20);
    uint8_t status = 0;
    for (int16_t tries = 100; tries > 0; tries--) {
        status = uint8_t(adapter_read_byte(base, 1));
        if (!(status & STATUS_BUSY)) break;
        flash_reset(base);
        // The card is busy with the reset itself for a few microseconds: on a
        // fast port the next read would come before it is done and see a
        // card that only settled as busy, again and again. At least a
        // millisecond passes first (the clock counts whole ones).
        delay_ms(2);
    }
    return status;
}

void tool_close_adapter(tool_run *run) {
    adapter_write_byte(run->base, 1, ADAPTER_CLOSE);
}

int tool_main(const tool_def *tool, int argc, char **argv) {
    if (tool->steps == STEPS_NO_PORT) return tool_main_no_port(tool, argc, argv);
    frame_begin(tool, argc, argv);

    tool_run run{tool, 0, nullptr};
    if (tool_refuses_port_file(settings.file_name) || tool_refuses_port_file(settings.output_name))
        return 1;
    if (tool->file_step && tool->file_step(&run) != 0) {
        tell_interrupted_question();
        return 1;
    }

    run.base = lpt_base(1);
    // A tool with its own steps makes them all in its work.
    if (tool->steps == STEPS_OWN) return end_run(&run, tool->work(&run));

    if (run.base == 0) {
        // No port access at all with a base of 0.
        const char *why = port_error();
        if (why)
            fprintf(stderr, "%s\n", why);
        else
            fputs("No parallel port LPT1 was found. Set SMLINK_PORT to choose one "
                  "(ppdev:/dev/parportN, io:0xBASE, or sim:IMAGE for a simulated card).\n",
                  stderr);
        return fail_before_connect(&run);
    }

    // Byte mode on a port that cannot turn its data lines to input would
    // have the PC and the adapter drive them at once: refused before any
    // adapter contact.
    if (settings.bidirectional && !port_can_read_data()) {
        fputs("LPT1 cannot read its data lines, so byte mode (/b) cannot be used: set the port "
              "to bidirectional, PS/2, EPP or ECP mode in the BIOS setup, or run without /b.\n",
              stderr);
        return fail_before_connect(&run);
    }

    const int16_t mode = tool_connect(&run, settings.bidirectional);
    if (mode < 0) {
        fputs("Can not connect to SmartMedia via LPT1.\n", stderr);
        point_to_smprobe();
        return fail_after_connect(&run);
    }
    if (settings.bidirectional && mode == 0)
        fputs("The adapter does not offer byte mode (/b); working in nibble mode.\n", stderr);
    if (!card_is_set(&run)) return fail_after_connect(&run);
    if (tool->confirm && !settings.force && !ask_confirmation(tool->confirm)) {
        tell_interrupted_question();
        return fail_after_connect(&run);
    }
    if (card_stop_requested) {
        fputs("Interrupted; nothing was changed.\n", stderr);
        return fail_after_connect(&run);
    }

    return end_run(&run, tool->work(&run));
}

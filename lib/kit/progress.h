// The progress line of a whole-card run on standard output.
//
// Where standard output is not a terminal the line is the tools' own fixed
// bytes ("Block#%04d/1024\r", or "\rBlock#%04d/1024" for smupdate) and is
// never ended. On a terminal it also shows the percentage done and the
// elapsed and remaining time on the port's clock, and progress_end ends it
// with a newline.
#pragma once

#include <cstdint>
#include <cstdio>

#include "words.h"

enum progress_style : uint8_t {
    PROGRESS_RETURN_AFTER,  // "Block#%04d/1024\r"
    PROGRESS_RETURN_BEFORE, // "\rBlock#%04d/1024"
};

// Whether standard output is a terminal (looked at once per run).
bool progress_on_terminal();
// The progress line for block (counted from 1) of the card's 1024, flushed.
// The first call of a run starts its clock.
void progress_block(int16_t block, progress_style style);
// progress_block in the style "Block#%04d/1024\r": the whole-card reads'
// block hook (card_read_all).
void progress_read_block(int16_t block);
// A file-system writer's line: only the block it rewrites (counted from 1),
// as its blocks are few and far apart. Not on a terminal the bytes are
// "Block#%04d/1024\r"; on a terminal the line stays open and progress_end
// blanks it, so that the next line of the run is written on a clean one.
void progress_block_only(int16_t block);
// Text on standard output after the progress line (smupdate's " Update!\n",
// "\nWrite failed.\n"): a text that ends in a newline ends the line.
void progress_text(const char *text);
// On a terminal, ends an open progress line with a newline (a writer's
// block line: blanks it); otherwise (and when no line is open) nothing.
void progress_end();
// Seconds since the first progress line of the run, rounded.
int32_t progress_seconds();
// The same as a text for a summary: "61 s", or on the simulated card's
// clock "61 s of simulated time". Written into `text`, which is returned.
const char *progress_elapsed(char text[40]);
// On a terminal only: ends the progress line and prints one summary line
// (format and arguments as printf, a newline added) on standard error, so
// that the result stays in view. Elsewhere nothing.
void progress_summary(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The summary of a run that programmed pages: "Programmed 367 pages in 203
// blocks, 16,017 erased pages skipped." (progress_summary).
void tell_programmed(int32_t pages, int32_t blocks, int32_t erased_skipped);
// Called before a message on standard error that begins with a newline
// (the card's failures, a page the image could not give): where standard
// error is the very terminal the progress line is on, that newline ends the
// line, so progress_end adds no empty line after it.
void progress_message_follows();
// Whether standard error is the same terminal as the progress line's.
bool progress_shares_stderr();

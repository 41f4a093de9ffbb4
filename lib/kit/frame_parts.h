// What the frame's two halves share: frame.cpp (command line, questions,
// files; no port) and frame_card.cpp (port, connect, card check).
#pragma once

#include "frame.h"

// Descriptors, the tool's table, the command line and the signal handlers:
// the start of every run.
void frame_begin(const tool_def *tool, int argc, char **argv);
// A question (or a file step) cut short by a signal: the question's line is
// ended and the user told that the run stopped before changing anything.
void tell_interrupted_question();
// An interrupt's line, which begins with a newline: on a terminal that ends
// the line holding the echoed ^C; into a file or pipe the line is given
// without it, so a log holds no empty line.
const char *interrupt_line(const char *line);

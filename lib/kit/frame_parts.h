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

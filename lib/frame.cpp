/*
 * Defines the settings object, value-initialised before main runs.
 */
#include "frame.h"
tool_settings settings{};

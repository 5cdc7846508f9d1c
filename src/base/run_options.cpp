/*
 * Defines the one global settings object, which holds the struct's defaults until they are
 * overwritten.
 */
#include "base/run_options.h"

RunOptions runOptions;

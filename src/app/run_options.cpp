/*
 * Defines the global runOptions, one object shared by its users.
 */
#include "app/run_options.h"

RunOptions runOptions;

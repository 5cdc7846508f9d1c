/*
 * Nothing is converted here, and the caller's line is left untouched.
 */
#include "platform/command_tail.h"

bool rawCommandLine(std::string&) { return false; }

std::string credentialBytes(const std::string& typed) { return typed; }

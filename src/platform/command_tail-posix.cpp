#include "platform/command_tail.h"

bool rawCommandTail(std::string&) { return false; }

#include "platform/process.h"

#include <unistd.h>

void endProcessAbruptly(int code) { _exit(code); }

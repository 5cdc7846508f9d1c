// Process entry: takes the command tail, runs, returns the exit code.
#include "app/run.h"
#include "cli/command_tail.h"

int main(int argc, char** argv) { return runProgram(commandTail(argc, argv)); }

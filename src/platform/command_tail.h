// Raw access to the command line the system handed the program.
#pragma once

#include <string>

// Windows: true, with the raw command line the system keeps, the program's
// name first, in UTF-8 whatever the system's language. POSIX: false; the
// shell split the line into argv words.
bool rawCommandLine(std::string& line);

// A user name or password typed on the command line as the bytes the exchange
// gets at login. Windows: the system's ANSI code page, as the program always
// sent them; a text that code page cannot hold but Windows-1251 can (a
// Cyrillic password typed on a Western system) in Windows-1251. POSIX: the
// text as typed.
std::string credentialBytes(const std::string& typed);

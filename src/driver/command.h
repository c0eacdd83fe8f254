#pragma once

#include <climits>

namespace zelk {

// Does what a command line asks for, as main receives it: the options first, then the usage
// text when there are no names, the text of --help or --version, --check's line for every
// name, or the transposition of every name in order (batch.h). argv[firstMatched] on are names
// a pattern's expansion gave, never options. Returns the exit status; a failure propagates as
// ZelkError and ends the run before later arguments are looked at.
int runCommand(int argc, char** argv, int firstMatched = INT_MAX);

}  // namespace zelk

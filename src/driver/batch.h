#pragma once

#include <iosfwd>

namespace zelk {

// The three usage lines, shown when there is nothing to do.
void printUsage(std::ostream& out);

// Transposes the picture one argument names and writes it back under the same name.
void processFile(const char* argument);

// Runs the whole job for an argument list as main receives it: the usage text when there
// are no arguments, else every argument in order. Returns the exit status; a failure
// propagates as ZelkError and ends the run before later arguments are looked at.
int runBatch(int argc, char** argv);

}  // namespace zelk

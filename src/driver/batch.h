#pragma once

#include <climits>

#include "picture/pbm.h"

namespace zelk {

// Transposes the picture one argument names and writes it back under the same name.
void processFile(const char* argument, const WriteSettings& settings = {});

// Runs the whole job for an argument list as main receives it: the options first, then the
// usage text when there are no names, else every name in order. argv[firstMatched] on are
// names a pattern's expansion gave, never options. Returns the exit status; a failure
// propagates as ZelkError and ends the run before later arguments are looked at.
int runBatch(int argc, char** argv, int firstMatched = INT_MAX);

}  // namespace zelk

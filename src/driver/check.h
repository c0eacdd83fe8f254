#pragma once

#include <string>
#include <vector>

#include "picture/pbm.h"

// --check: what each named file holds and whether a run would transpose it, with nothing
// written.
namespace zelk {

// Reads the named file as a run would (the same open, read and decode) and returns its line
// (report.h): what it holds, or the message a run would refuse it with, a file the user may
// not replace included. Creates, writes and changes nothing. `refused` is set when a run
// would refuse the file.
std::string checkFile(const std::string& name, const WriteSettings& settings, bool& refused);

// Prints the line of every named file, in order, and goes on after a refused file. Returns
// the exit status: 1 when a run would refuse any file, else 0. Fails with OutputLost when a
// line cannot be written.
int checkFiles(const std::vector<std::string>& names, const WriteSettings& settings);

}  // namespace zelk

#pragma once

#include <string>
#include <vector>

#include "picture/pbm.h"

// The transposition of the files a command line names: one file, or a batch.
namespace zelk {

// Transposes the picture one argument names and writes it back under the same name.
void processFile(const char* argument, const WriteSettings& settings = {});

// Transposes the named files, each written back under its name, in order, with small files
// prepared ahead of their turn on helper threads; what a user sees is the run of one file at a
// time. A failure propagates as ZelkError and ends the batch before later files are touched.
void runBatch(std::vector<std::string> names, const WriteSettings& settings);

}  // namespace zelk

#pragma once

#include <iosfwd>

#include "picture/pbm.h"

// The options that may come before the first name. Exact spellings only: no abbreviations, no
// --option=value. Arguments starting with a single "-" are names.
namespace zelk {

// What a command line asks for.
enum class Request {
    Usage,      // no names: the three usage lines
    Help,       // --help: the usage lines and the options
    Version,    // --version: the program name and version
    Transpose,  // the names from firstName on
};

struct CommandLine {
    Request request = Request::Usage;
    WriteSettings settings;
    bool check = false;  // --check: tell what each file holds, and write nothing
    int firstName = 1;   // argv index of the first name
};

// Reads the options at the front of argv[1..argc). The first argument that is no option is the
// first name, and so is every argument after "--" and every one from `firstMatched` on (the
// names a pattern's expansion gave: on hosts where Zelk expands patterns itself, only what was
// typed can be an option). --help and --version answer at once, whatever follows them. An
// argument of the options starting with "--" that is none of them fails with UnknownOption,
// before any file is touched.
CommandLine readCommandLine(int argc, const char* const* argv, int firstMatched);

// The three usage lines, shown when there is nothing to do.
void printUsage(std::ostream& out);
// The usage lines and the options, for --help.
void printHelp(std::ostream& out);
// The program name and version, for --version.
void printVersion(std::ostream& out);

}  // namespace zelk

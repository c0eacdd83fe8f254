#include <new>
#include <optional>

#include "common/failure.h"
#include "driver/arguments.h"
#include "driver/command.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    zelk::platform::prepareProcess();
    if (!zelk::keepMemoryForFailures()) {
        zelk::platform::writeStandardOutput({"Not enough memory\n"});  // too little to do anything at all
        return 1;
    }
    try {
        // Where the host hands over the command as typed, split it and expand its patterns
        // here; elsewhere the shell has done both. There only what was typed can be an
        // option: the names a pattern gave never are.
        std::optional<zelk::ArgumentList> expanded;
        int firstMatched = argc;
        if (const std::optional<zelk::platform::RawCommandLine> raw = zelk::platform::rawCommandLine()) {
            expanded = zelk::expandArguments(raw->commandText, raw->programPath);
            argc = expanded->argc();
            argv = expanded->argv();
            firstMatched = expanded->firstMatched;
        }
        return zelk::runCommand(argc, argv, firstMatched);
    } catch (const zelk::ZelkError& error) {
        if (error.failure() == zelk::Failure::ArgumentMemory) {
            zelk::platform::writeToConsole(error.what());  // before any file: not on standard output
            return 1;
        }
        // One line on standard output, as every failure is reported; exit status 1.
        zelk::platform::writeStandardOutput({error.what()});
        return 1;
    } catch (const std::bad_alloc&) {
        // Only small allocations (names, the colour map) get here; the large ones have
        // messages of their own.
        zelk::platform::writeStandardOutput({"Not enough memory\n"});
        return 1;
    }
}

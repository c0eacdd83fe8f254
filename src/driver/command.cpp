/*
 * Dispatches a parsed command line. The text requests are gathered in one string stream and
 * written with a single call. A lone name without --check goes straight to processFile. Otherwise
 * every name is first completed with the default extension, then handed to checkFiles or runBatch.
 */
#include "driver/command.h"

#include <sstream>
#include <string>
#include <vector>

#include "driver/batch.h"
#include "driver/check.h"
#include "driver/file_name.h"
#include "driver/options.h"
#include "platform/platform.h"

namespace zelk {

int runCommand(int argc, char** argv, int firstMatched) {
    const CommandLine command = readCommandLine(argc, argv, firstMatched);
    if (command.request != Request::Transpose) {
        std::ostringstream text;
        switch (command.request) {
            case Request::Usage: printUsage(text); break;
            case Request::Help: printHelp(text); break;
            case Request::Version: printVersion(text); break;
            // Cannot be reached here; it is listed so that the switch names every value of
            // Request.
            case Request::Transpose: break;
        }
        return platform::writeStandardOutput({text.view()}) ? 0 : 1;  // a text that could not be written is no success
    }
    // When the only name is the last argument, it is passed as typed: completeFileName is not
    // applied on this path.
    if (!command.check && command.firstName == argc - 1) {
        processFile(argv[command.firstName], command.settings);
        return 0;
    }
    std::vector<std::string> names;
    for (int i = command.firstName; i < argc; ++i) names.push_back(completeFileName(argv[i], defaultExtension));
    if (command.check) return checkFiles(names, command.settings);
    runBatch(std::move(names), command.settings);
    return 0;
}

}  // namespace zelk

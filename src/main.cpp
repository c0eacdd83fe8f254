#include <cstdio>
#include <new>

#include "common/failure.h"
#include "driver/batch.h"
#include "platform/platform.h"

int main(int argc, char** argv) {
    zelk::platform::prepareProcess();
    try {
        return zelk::runBatch(argc, argv);
    } catch (const zelk::ZelkError& error) {
        // One line on standard output, as every failure is reported; exit status 1.
        std::fputs(error.what(), stdout);
        std::fflush(stdout);
        return 1;
    } catch (const std::bad_alloc&) {
        // Only small allocations (names, the colour map) get here; the large ones have
        // messages of their own.
        std::fputs("Not enough memory\n", stdout);
        std::fflush(stdout);
        return 1;
    }
}

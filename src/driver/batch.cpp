#include "driver/batch.h"

#include <cstdio>
#include <iostream>

#include "driver/file_name.h"
#include "driver/picture_file.h"
#include "version.h"

namespace zelk {

void printUsage(std::ostream& out) {
    out << "Zelk (c) 2026 the Zelk authors, written by the Zelk authors " ZELK_VERSION_TEXT "\n"
        << "Usage: Zelk lbmfile(s)\n"
        << "i.e. Zelk poo q*.lbm f*.*.\n";
    out.flush();
}

void processFile(const char* argument) {
    Palette palette;
    const std::string name = completeFileName(argument, defaultExtension);
    std::printf("Doing:\t%s\n", name.c_str());
    // Shown before the work starts, so a watcher or a log sees which file a failure concerns.
    std::fflush(stdout);
    const PixelImage image = readPicture(name, palette);
    // Transposing and packing in one pass: the same file as transposeImage then
    // writePicture, at a third less memory and much less time for big pictures.
    writeTransposedPicture(name, image, palette);
}

int runBatch(int argc, char** argv) {
    if (argc <= 1) {
        printUsage(std::cout);
        return 0;
    }
    for (int i = 1; i < argc; ++i) processFile(argv[i]);
    return 0;
}

}  // namespace zelk

// Built and tested on Linux x86-64 and aarch64.
// The process on POSIX hosts: its setup at start, standard output, the console, and the
// command line (which the shell has split already).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "platform/platform.h"
#include "platform/posix_host.h"
#include "platform/temporary_names_posix.h"
#include "platform/write_pieces.h"

namespace zelk::platform {

std::uint64_t pageBytes = 4096;

void prepareProcess() {
    // Standard descriptors closed at start get the null device, so that no file we open can
    // take their numbers and receive what is meant for standard output. Without a null device,
    // a folder opened read-only does: writes to it fail, and the run ends as for a lost output.
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        int opened = open("/dev/null", O_RDWR | O_NOCTTY);
        if (opened < 0) opened = open("/", O_RDONLY | O_DIRECTORY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            ::close(opened);
        }
    }
    pageBytes = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    installCleanupSignals();
    // A closed pipe on standard output makes the write fail (EPIPE), and the run ends with
    // status 1 and its temporary files removed; past a file-size limit a write fails with EFBIG
    // and the run reports it.
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    installBusErrorGuard();
}

std::optional<RawCommandLine> rawCommandLine() { return std::nullopt; }  // the shell has split it

bool writeStandardOutput(std::initializer_list<std::string_view> pieces) noexcept {
    constexpr std::size_t mostPieces = 8;
    ByteSpan spans[mostPieces];
    std::size_t count = 0;
    for (const std::string_view piece : pieces) {
        if (piece.empty()) continue;
        if (count == mostPieces) return false;
        spans[count++] = {reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()};
    }
    std::uint64_t written = 0;
    return writePieces({spans, count}, 0, [](const ByteSpan* batch, std::size_t batchCount, std::uint64_t) {
        iovec vectors[piecesPerWrite];
        toIoVectors(batch, batchCount, vectors);
        for (;;) {
            const ssize_t done = ::writev(STDOUT_FILENO, vectors, static_cast<int>(batchCount));
            if (done >= 0) return static_cast<std::int64_t>(done);
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) return std::int64_t{-1};
            // Set non-blocking by whoever shares it, and full: wait for the reader.
            pollfd ready{STDOUT_FILENO, POLLOUT, 0};
            if (poll(&ready, 1, -1) < 0 && errno != EINTR) return std::int64_t{-1};
        }
    }, written);
}

void writeToConsole(std::string_view text) {
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    const bool terminal = fd >= 0;
    if (!terminal) fd = STDERR_FILENO;
    (void)!::write(fd, text.data(), text.size());
    if (terminal) ::close(fd);
}

}  // namespace zelk::platform

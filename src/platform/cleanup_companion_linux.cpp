// Built and tested on Linux x86-64 and aarch64; it does not start under qemu-user or valgrind.
//
// The cleanup companion. SIGKILL ends the process without a handler, and it may do so in the
// moment a temporary file has its name. A second process, sharing this one's memory (so it
// sees the slots) and its table of open files (so it holds every folder and file this one
// opens), waits for this process to end and then removes any name still listed. It has a
// session of its own and blocks every signal it can, so that a kill of zelk's process group
// spares it, and it holds standard output until it ends, so a reader of zelk's output sees
// its end only once the cleanup is done. When zelk ends its own way (an exit, or a cleanup
// signal whose handler removed the names), it lets the companion go and waits for it, so no
// process outlives zelk but after a kill.
//
// It is made by clone(CLONE_VM | CLONE_FILES), not as a thread, so it shares this process's
// memory and thread-local data too, the `errno` of the thread that started it among them. So
// it calls nothing of the C library, which would write that `errno` on a failure, and nothing
// the sanitizers instrument: every call it makes goes to the kernel through kernelCall below,
// a few lines of inline assembly for x86-64 and aarch64 that hand back the kernel's answer (a
// negative error number on a failure) and write nothing else.
//
// What it cannot cover, where a temporary name can still be left (never the picture itself):
// - the out-of-memory killer, which ends every process that shares the victim's memory, and so
//   takes the companion with zelk;
// - a kill of both at once: a whole cgroup or container stopped, `kill -9 $(pidof zelk)`;
// - a host where it cannot start: qemu-user and valgrind give no such clone, a kernel older
//   than 5.3 has no pidfd_open, a process limit refuses it.
// It is left out with -DZELK_CLEANUP_COMPANION=OFF (cleanup_companion_stub.cpp is built
// instead), and not started when ZELK_NO_CLEANUP_COMPANION is set and not empty: for valgrind,
// debuggers and hosts that refuse it.
#include "platform/cleanup_companion.h"

#include <fcntl.h>
#include <linux/futex.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

#include "platform/temporary_names_posix.h"

#if !defined(__x86_64__) && !defined(__aarch64__)
#error "the cleanup companion calls the kernel on x86-64 and aarch64 only: configure with -DZELK_CLEANUP_COMPANION=OFF"
#endif

// What the companion runs: inlined into it, never instrumented.
#define ZELK_IN_COMPANION __attribute__((always_inline, no_sanitize("address", "undefined"))) inline

namespace zelk::platform {
namespace {

// One system call, straight to the kernel: its answer (a negative error number on a failure),
// and nothing written anywhere else.
ZELK_IN_COMPANION long kernelCall(long number, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                                  long f = 0) noexcept {
#if defined(__x86_64__)
    long result;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(result)
                     : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return result;
#else
    register long x8 __asm__("x8") = number;
    register long x0 __asm__("x0") = a;
    register long x1 __asm__("x1") = b;
    register long x2 __asm__("x2") = c;
    register long x3 __asm__("x3") = d;
    register long x4 __asm__("x4") = e;
    register long x5 __asm__("x5") = f;
    __asm__ volatile("svc #0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5) : "memory");
    return x0;
#endif
}

// An argument as the kernel takes it: a machine word.
template <class T>
ZELK_IN_COMPANION long word(T value) noexcept {
    if constexpr (std::is_null_pointer_v<T>)
        return 0;
    else if constexpr (std::is_pointer_v<T>)
        return reinterpret_cast<long>(value);
    else
        return static_cast<long>(value);
}

template <class... Arguments>
ZELK_IN_COMPANION long kernel(long number, Arguments... arguments) noexcept {
    return kernelCall(number, word(arguments)...);
}

// The companion's reads and writes of this process's atomics, as the compiler's builtins: the
// members of std::atomic call helpers that a sanitized build neither inlines nor leaves
// uninstrumented.
static_assert(sizeof(std::atomic<int>) == sizeof(int), "an atomic int is an int");
ZELK_IN_COMPANION int load(const std::atomic<int>& value) noexcept {
    return __atomic_load_n(reinterpret_cast<const int*>(&value), __ATOMIC_SEQ_CST);
}
ZELK_IN_COMPANION void store(std::atomic<int>& value, int to) noexcept {
    __atomic_store_n(reinterpret_cast<int*>(&value), to, __ATOMIC_SEQ_CST);
}

std::atomic<int> companionProcess{-1};  // its process id, while it runs
int companionRelease = -1;              // an event that lets it go
std::atomic<int> companionReady{0};     // 1 once it has its own session and blocks signals

// Does `named` hold the slot's new content? (isOurs of the temporary names, uninstrumented.)
ZELK_IN_COMPANION bool namesOurs(const PendingTemporary& slot, const struct stat& named) noexcept {
    return slot.oursKnown && named.st_dev == slot.oursDevice && named.st_ino == slot.oursInode;
}

__attribute__((no_sanitize("address", "undefined"))) int runCleanupCompanion(void* processHandle) noexcept {
    const int process = *static_cast<const int*>(processHandle);
    const std::uint64_t everySignal = ~std::uint64_t{0};
    kernel(SYS_rt_sigprocmask, SIG_SETMASK, &everySignal, nullptr, sizeof everySignal);
    kernel(SYS_setsid);
    // Named so that neither `pkill zelk` nor `killall zelk` takes it for zelk.
    kernel(SYS_prctl, PR_SET_NAME, "lbm-cleanup", 0, 0, 0);
    store(companionReady, 1);
    kernel(SYS_futex, reinterpret_cast<int*>(&companionReady), FUTEX_WAKE, 1, nullptr, nullptr, 0);
    pollfd events[2] = {{process, POLLIN, 0}, {companionRelease, POLLIN, 0}};
    for (int failures = 0; kernel(SYS_ppoll, events, 2, nullptr, nullptr, 0) < 1;) {
        if (++failures == 100) kernel(SYS_exit, 1);  // cannot wait: nothing is safe to do
    }
    if ((events[1].revents & POLLIN) != 0 || (events[0].revents & POLLIN) == 0) kernel(SYS_exit, 0);
    for (PendingTemporary& slot : pendingTemporaries) {
        const int state = load(slot.state);
        struct stat named {};
        if (state == slotCreating) {
            // Ended while the name was being made, maybe after the attempt found it taken:
            // removed only if it names our file, or (made new) an empty file.
            if (kernel(SYS_newfstatat, slot.folder, slot.name, &named, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (slot.oursKnown ? namesOurs(slot, named) : S_ISREG(named.st_mode) && named.st_size == 0)
                kernel(SYS_unlinkat, slot.folder, slot.name, 0);
        } else if (state == slotExchanging || state == slotRemoving) {
            // As the signal handler settles it: what stood at the target goes back there, and the
            // new content goes. A slot the handler was settling is taken as exchanging, which
            // fits all.
            if (kernel(SYS_newfstatat, slot.folder, slot.target, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                namesOurs(slot, named))
                kernel(SYS_renameat2, slot.folder, slot.name, slot.folder, slot.target, RENAME_EXCHANGE);
            if (kernel(SYS_newfstatat, slot.folder, slot.name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                (namesOurs(slot, named) || !slot.oursKnown))
                kernel(SYS_unlinkat, slot.folder, slot.name, 0);
        } else if (state == slotListed || state == slotReplaced) {
            kernel(SYS_unlinkat, slot.folder, slot.name, 0);
        }
    }
    kernel(SYS_exit, 0);
    return 0;
}

}  // namespace

void releaseCleanupCompanion() noexcept {
    const int process = companionProcess.exchange(-1);
    if (process < 0) return;
    const std::uint64_t one = 1;
    if (write(companionRelease, &one, sizeof one) != sizeof one) return;  // it goes when we do
    while (waitpid(process, nullptr, __WALL) < 0 && errno == EINTR) {
    }
}

// Where it cannot start (an old kernel, a process limit), only a kill that no handler sees can
// leave a name behind.
void startCleanupCompanion() noexcept {
    static const bool started = [] {
        const char* const off = std::getenv("ZELK_NO_CLEANUP_COMPANION");
        if (off != nullptr && *off != '\0') return false;
        alignas(64) static std::uint8_t stack[16384];
        static int process = -1;
        process = static_cast<int>(syscall(SYS_pidfd_open, getpid(), 0));
        companionRelease = eventfd(0, EFD_CLOEXEC);
        if (process >= 0 && companionRelease >= 0) {
            // The handles stay open: they are the companion's too, in the shared table.
            const int child = clone(runCleanupCompanion, stack + sizeof stack, CLONE_VM | CLONE_FILES | SIGCHLD, &process);
            if (child > 0) {
                companionProcess.store(child);
                // No name is made before the companion stands apart: until then a kill of
                // zelk's process group would take it too.
                timespec patience{1, 0};
                while (companionReady.load() == 0 &&
                       (syscall(SYS_futex, reinterpret_cast<int*>(&companionReady), FUTEX_WAIT, 0, &patience,
                                nullptr, 0) == 0 ||
                        errno == EAGAIN || errno == EINTR)) {
                }
                std::atexit(releaseCleanupCompanion);
                return true;
            }
        }
        if (process >= 0) ::close(process);
        if (companionRelease >= 0) ::close(companionRelease);
        return false;
    }();
    (void)started;
}

}  // namespace zelk::platform

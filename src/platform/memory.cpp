// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
// Memory: the allocator that common/image.h declares, one function with a small host switch.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#if !defined(_WIN32)
#include <stdlib.h>
#include <sys/mman.h>
#endif

#include "common/failure.h"
#include "common/image.h"

namespace zelk {

ByteBuffer allocateBytes(std::uint64_t size) {
    if (size == 0 || size > SIZE_MAX) return nullptr;
    void* bytes = nullptr;
#if defined(_WIN32)
    bytes = std::malloc(static_cast<std::size_t>(size));
#else
    // A big picture touches every page of its buffers once; with 4 KiB pages that is one
    // fault per 4 KiB, and the faults cost more than the work. Aligned to 2 MiB and marked,
    // the buffer can be backed by huge pages where the kernel offers them.
    constexpr std::size_t hugePage = 2u << 20;
    if (size < 2 * hugePage) {
        bytes = std::malloc(static_cast<std::size_t>(size));
    } else if (posix_memalign(&bytes, hugePage, static_cast<std::size_t>(size)) == 0) {
        madvise(bytes, static_cast<std::size_t>(size), MADV_HUGEPAGE);  // a hint: failure changes nothing
    } else {
        bytes = nullptr;
    }
#endif
    if (bytes == nullptr) releaseMemoryForFailures();  // the failure is about to be reported
    return ByteBuffer(static_cast<std::uint8_t*>(bytes));
}

}  // namespace zelk

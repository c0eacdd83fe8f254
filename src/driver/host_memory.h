#pragma once

#include <cstdint>

#include "common/image.h"

namespace zelk {

// The memory the driver lends the picture code: the host's allocator, allocateBytes. Holds
// nothing, so any thread may use one at any time.
class HostMemory final : public ByteAllocator {
public:
    ByteBuffer allocate(std::uint64_t size) noexcept override { return allocateBytes(size); }
};

// The memory every part of the driver lends the picture code.
inline HostMemory hostMemory;

}  // namespace zelk

#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace zelk {

// Gives a buffer back as the allocator that made it says: with std::free unless it says
// otherwise.
struct FreeBytes {
    void (*release)(std::uint8_t* bytes) noexcept = [](std::uint8_t* bytes) noexcept { std::free(bytes); };
    void operator()(std::uint8_t* bytes) const noexcept { release(bytes); }
};

// An owned byte buffer whose contents start undefined: pictures can reach gigabytes, and
// zero-filling them first would touch every page twice.
using ByteBuffer = std::unique_ptr<std::uint8_t[], FreeBytes>;

// Where the picture code gets its buffers of pixels and packed bytes (pictures read, scratch,
// files laid out, pieces, thumbnails): from its caller, one call per buffer. The small records
// it keeps (the chunk walk, the chunks carried) are standard containers. The driver lends
// HostMemory, the host's allocator below.
class ByteAllocator {
public:
    // An uninitialised buffer of `size` bytes, which gives itself back through its FreeBytes,
    // or null when the memory cannot be had (or `size` is 0). May be called from several
    // threads at once.
    virtual ByteBuffer allocate(std::uint64_t size) noexcept = 0;

protected:
    ByteAllocator() = default;
    ByteAllocator(const ByteAllocator&) = default;
    ByteAllocator& operator=(const ByteAllocator&) = default;
    ~ByteAllocator() = default;
};

// The host's allocator, defined in src/platform/ (the picture code never calls it): an
// uninitialised buffer of `size` bytes, or null when the memory cannot be had (or `size` is
// 0). Large buffers are laid out so the host can back them with large pages.
ByteBuffer allocateBytes(std::uint64_t size);

// A stretch of bytes owned elsewhere.
struct ByteSpan {
    const std::uint8_t* data;
    std::uint64_t size;
};

// One picture in memory: 8 bits per pixel, rows top to bottom, each row exactly `width`
// bytes with no pad byte. Sizes are 64-bit so that 65535 x 65535 pictures never wrap.
struct PixelImage {
    std::int64_t pixelCount = 0;  // width * height
    std::int32_t width = 0;
    std::int32_t height = 0;
    ByteBuffer pixels;            // pixelCount bytes; null when pixelCount is 0
};

// The 256-entry colour map, one array per component, indexed by pixel value.
struct Palette {
    std::array<std::uint8_t, 256> red{};
    std::array<std::uint8_t, 256> green{};
    std::array<std::uint8_t, 256> blue{};
};

}  // namespace zelk

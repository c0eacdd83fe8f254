// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
// New content held in memory, on every host, where no file can be made beside the original (a
// folder the user may not write, a file they may): it is written over the original at the
// commit (see in_place_*.cpp).
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <span>
#include <vector>

#include "common/failure.h"
#include "common/image.h"

namespace zelk::platform {

class ContentInMemory {
public:
    // Leaves room for a header known only at the end (PackMemory when memory runs out).
    void start(std::uint64_t headerRoom) {
        try {
            bytes_.resize(headerRoom);
        } catch (const std::bad_alloc&) {
            throw ZelkError(Failure::PackMemory);
        }
    }
    // Appends the pieces after the header's room (PackMemory).
    void append(std::span<const ByteSpan> pieces) {
        try {
            for (const ByteSpan& piece : pieces) bytes_.insert(bytes_.end(), piece.data, piece.data + piece.size);
        } catch (const std::bad_alloc&) {
            throw ZelkError(Failure::PackMemory);
        }
    }
    // Writes the header into its room.
    void seal(ByteSpan header) { std::copy(header.data, header.data + header.size, bytes_.begin()); }

    const std::uint8_t* data() const noexcept { return bytes_.data(); }
    std::uint64_t size() const noexcept { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

}  // namespace zelk::platform

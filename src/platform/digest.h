// Built and tested on Linux x86-64 and aarch64.
// A digest of a file's bytes, for telling a save in place from the file read where the file
// system's times cannot: proof against another save, not a forger.
#pragma once

#include <cstdint>
#include <cstring>

namespace zelk::platform {

// Fed in pieces of a multiple of 8 bytes, but for the last.
class Digest {
public:
    void add(const std::uint8_t* data, std::uint64_t size) noexcept {
        std::uint64_t at = 0;
        for (; at + 8 <= size; at += 8) {
            std::uint64_t word;
            std::memcpy(&word, data + at, sizeof word);
            state_ = (state_ ^ word) * 0x9E3779B97F4A7C15u;
            state_ ^= state_ >> 29;
        }
        for (; at < size; ++at) state_ = (state_ ^ data[at]) * 0x100000001B3u;
        length_ += size;
    }
    std::uint64_t value() const noexcept { return state_ ^ length_; }

private:
    std::uint64_t state_ = 0x243F6A8885A308D3u;
    std::uint64_t length_ = 0;
};

}  // namespace zelk::platform

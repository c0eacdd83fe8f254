// Built and tested on Linux x86-64 and aarch64.
// A digest of a file's bytes, for telling a save in place from the file read where the file
// system's times cannot: proof against another save, not a forger.
#pragma once

#include <cstdint>
#include <cstring>

namespace zelk::platform {

// The same value however the bytes are split into pieces: a file read again may come in
// shorter reads than the first time.
class Digest {
public:
    void add(const std::uint8_t* data, std::uint64_t size) noexcept {
        length_ += size;
        while (size != 0 && pendingBytes_ != 0) {  // first fill the word the last piece began
            pending_[pendingBytes_++] = *data++;
            --size;
            if (pendingBytes_ == sizeof pending_) {
                mixWord(pending_);
                pendingBytes_ = 0;
            }
        }
        for (; size >= 8; data += 8, size -= 8) mixWord(data);
        std::memcpy(pending_ + pendingBytes_, data, static_cast<std::size_t>(size));
        pendingBytes_ += static_cast<unsigned>(size);
    }
    std::uint64_t value() const noexcept {
        std::uint64_t state = state_;
        for (unsigned i = 0; i < pendingBytes_; ++i) state = (state ^ pending_[i]) * 0x100000001B3u;
        return state ^ length_;
    }

private:
    void mixWord(const std::uint8_t* bytes) noexcept {
        std::uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        state_ = (state_ ^ word) * 0x9E3779B97F4A7C15u;
        state_ ^= state_ >> 29;
    }

    std::uint64_t state_ = 0x243F6A8885A308D3u;
    std::uint64_t length_ = 0;
    std::uint8_t pending_[8] = {};  // the bytes of a word not yet whole
    unsigned pendingBytes_ = 0;
};

}  // namespace zelk::platform

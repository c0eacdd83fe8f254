// Built and tested on Linux x86-64 and aarch64 and on Windows x86-64.
// The temporary name every host gives new content beside its target: `NAME.zelk-tmp-XXXXXX`,
// after the file it will replace, so that one left behind is plainly recognisable.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <string_view>

namespace zelk::platform {

inline constexpr std::string_view temporaryMarker = ".zelk-tmp-";
// The target's name is shortened to this many characters, so that the temporary name stays
// within a name's limit.
inline constexpr std::size_t temporaryNameKept = 200;
inline constexpr std::size_t temporarySuffixLength = 6;
// Room for the longest temporary name, its terminating NUL included.
inline constexpr std::size_t temporaryNameRoom = temporaryNameKept + temporaryMarker.size() + temporarySuffixLength + 1;

// Writes `NAME.zelk-tmp-` for the target `name` (without its folder) into `out`; returns where
// the suffix goes.
template <class Char>
Char* writeTemporaryStem(std::basic_string_view<Char> name, Char* out) noexcept {
    out = std::copy_n(name.data(), std::min(name.size(), temporaryNameKept), out);
    for (const char c : temporaryMarker) *out++ = static_cast<Char>(c);
    return out;
}

// Where each thread's sequence of suffixes starts: the process, the time and what else the host
// offers, so that runs and threads that start at one moment do not try the same names. Each
// host defines it with its temporary names.
std::uint64_t suffixSeed() noexcept;

// Six letters or digits that make a temporary name hard to guess, and a terminating NUL.
template <class Char>
void writeRandomSuffix(Char* out) {
    thread_local std::mt19937_64 random = [] {
        const std::uint64_t seed = suffixSeed();
        return std::mt19937_64(seed ^ reinterpret_cast<std::uintptr_t>(&seed));
    }();
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (std::size_t i = 0; i < temporarySuffixLength; ++i)
        out[i] = static_cast<Char>(letters[random() % (sizeof letters - 1)]);
    out[temporarySuffixLength] = Char{};
}

}  // namespace zelk::platform

// Bytes that look random and are the same on every run and machine: the
// same seed always gives the same bytes (std::mt19937 is fully specified).
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace vx3260::test {

inline std::vector<std::uint8_t> noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> bytes(n);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(gen());
    return bytes;
}

} // namespace vx3260::test

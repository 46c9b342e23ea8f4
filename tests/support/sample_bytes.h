// Reproducible test inputs: the same seed gives the same bytes on every run and machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace varnwick::testing {

// `size` bytes that do not compress (a fixed xorshift stream from `seed`).
std::string pseudo_random_bytes(std::size_t size, std::uint64_t seed);

// `size` bytes of short text lines with much repetition, as settings files have.
std::string repetitive_text(std::size_t size);

}  // namespace varnwick::testing

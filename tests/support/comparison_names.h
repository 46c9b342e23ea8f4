// Short names for the comparison's statuses in the tests' tables of expected rows.
#pragma once

#include "engine/compare/comparison.h"

namespace varnwick::testing {

inline constexpr ComparisonStatus kSourceOnly = ComparisonStatus::source_only;
inline constexpr ComparisonStatus kDestinationOnly = ComparisonStatus::destination_only;
inline constexpr ComparisonStatus kIdentical = ComparisonStatus::identical;
inline constexpr ComparisonStatus kChanged = ComparisonStatus::changed;
inline constexpr ComparisonStatus kUnverified = ComparisonStatus::unverified;

}  // namespace varnwick::testing

#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "harness/selection.h"

namespace harness {

// The random start order. Each case gets a key from its name and the seed
// alone, and the cases start in ascending key order, so:
//  - the same seed gives the same order on every run and machine (no
//    library's distribution is involved);
//  - a filter keeps the relative order of the cases that remain.

/// 64-bit FNV-1a of `bytes` (offset basis 0xcbf29ce484222325, prime
/// 0x100000001b3).
std::uint64_t fnv1a_64(std::string_view bytes);

/// The output of one splitmix64 step from state `state`: the state advanced
/// by 0x9e3779b97f4a7c15, then mixed.
std::uint64_t splitmix64(std::uint64_t state);

/// splitmix64(fnv1a_64(name) XOR seed).
std::uint64_t shuffle_key(std::string_view name, std::uint64_t seed);

/// Orders `cases` by ascending shuffle_key, equal keys by name in byte order.
void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed);

/// A seed for --shuffle without --shuffle-seed: the wall clock in
/// nanoseconds since the epoch.
std::uint64_t seed_from_clock();

}  // namespace harness

/*
 * Orders cases by sorting on a hash of name and seed, with the keys computed once into a side list
 * that is sorted and copied back.
 */
#include "harness/shuffle.h"

#include <algorithm>
#include <chrono>

namespace harness {

std::uint64_t fnv1a_64(std::string_view bytes) {
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    // Where char is signed, a byte of 0x80 or above would sign-extend without the cast and flip
    // the hash's upper 56 bits too.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

std::uint64_t splitmix64(std::uint64_t state) {
  std::uint64_t z = state + 0x9e3779b97f4a7c15u;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
  return z ^ (z >> 31);
}

std::uint64_t shuffle_key(std::string_view name, std::uint64_t seed) {
  return splitmix64(fnv1a_64(name) ^ seed);
}

void shuffle_cases(std::vector<SelectedCase>& cases, std::uint64_t seed) {
  struct Keyed {
    std::uint64_t key;
    SelectedCase selected;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(cases.size());
  for (const SelectedCase& selected : cases) {
    keyed.push_back({shuffle_key(selected.descriptor->name, seed), selected});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // std::sort is not stable, so without the name as tie-break, equal keys could come out in an
    // order that depends on the input.
    if (a.key != b.key) return a.key < b.key;
    return a.selected.descriptor->name < b.selected.descriptor->name;
  });
  for (std::size_t i = 0; i < cases.size(); ++i) cases[i] = keyed[i].selected;
}

std::uint64_t seed_from_clock() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace harness

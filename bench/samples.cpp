/*
 * Reduces repeated measurements to a min and a median, pairs figures with floors turn by turn, and
 * formats the results as padded text lines.
 */
#include "samples.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

namespace bench {

double Samples::min() const {
  if (values_.empty()) throw std::logic_error("min of no samples");
  return *std::min_element(values_.begin(), values_.end());
}

double Samples::median() const {
  if (values_.empty()) throw std::logic_error("median of no samples");
  // Sorts a copy, since values() promises the order added and turn_ratios pairs samples by index.
  std::vector<double> sorted = values_;
  std::sort(sorted.begin(), sorted.end());
  const std::size_t middle = sorted.size() / 2;
  if (sorted.size() % 2 == 1) return sorted[middle];
  // For 1, 2, 4, 10 middle is 2, giving (2 + 4) / 2 = 3.
  return (sorted[middle - 1] + sorted[middle]) / 2;
}

Samples turn_ratios(const Samples& numerators, const Samples& denominators) {
  // Unequal counts would leave a turn without its partner or read past the shorter vector.
  if (numerators.count() != denominators.count()) {
    throw std::logic_error("turn_ratios of unequal sample counts");
  }
  Samples ratios;
  for (std::size_t i = 0; i < numerators.count(); ++i) {
    ratios.add(numerators.values()[i] / denominators.values()[i]);
  }
  return ratios;
}

std::string figure_line(std::string_view id, std::string_view label, const Samples& samples,
                        std::string_view unit, double scale) {
  char line[256];
  // The precision arguments bound each read, because a string_view need not end in a null byte.
  std::snprintf(line, sizeof line, "%-3.*s %-52.*s min %10.3f  median %10.3f %-6.*s (%zu runs)",
                static_cast<int>(id.size()), id.data(), static_cast<int>(label.size()),
                label.data(), samples.min() * scale, samples.median() * scale,
                static_cast<int>(unit.size()), unit.data(), samples.count());
  return line;
}

std::string verdict_line(std::string_view id, std::string_view what, double value,
                         std::string_view target_text, bool pass) {
  char line[256];
  // PASS or MISS stays last: print_verdicts counts misses by the line's ending.
  std::snprintf(line, sizeof line, "%-3.*s %-52.*s %8.3f   target %-10.*s %s",
                static_cast<int>(id.size()), id.data(), static_cast<int>(what.size()),
                what.data(), value, static_cast<int>(target_text.size()), target_text.data(),
                pass ? "PASS" : "MISS");
  return line;
}

}  // namespace bench

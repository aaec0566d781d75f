#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

/// Repeated measurements of one figure, in one unit.
class Samples {
 public:
  void add(double value) { values_.push_back(value); }
  std::size_t count() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  double min() const;
  /// The middle value; the mean of the two middle ones for an even count.
  double median() const;
  /// In the order added.
  const std::vector<double>& values() const noexcept { return values_; }

 private:
  std::vector<double> values_;
};

/// numerators[i] / denominators[i] for each turn i. Figures and floors are
/// measured in turns; a ratio per turn cancels the drift of the machine's
/// load from one turn to the next, and their median the odd disturbed turn.
Samples turn_ratios(const Samples& numerators, const Samples& denominators);

/// The wall-clock seconds `run` takes.
template <typename F>
double seconds_of(F&& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// One line of the figures table: label, min and median in `unit`, count.
std::string figure_line(std::string_view id, std::string_view label, const Samples& samples,
                        std::string_view unit, double scale = 1.0);

/// One line of the verdicts: id, what is compared, the ratio, the target and
/// PASS or MISS.
std::string verdict_line(std::string_view id, std::string_view what, double value,
                         std::string_view target_text, bool pass);

}  // namespace bench

/*
 * Prints figures and notes at once, but holds verdict lines back until print_verdicts lists them
 * together and counts the misses.
 */
#include <iostream>

#include "figures.h"

namespace bench {

void Report::figure(const std::string& line) { std::cout << line << std::endl; }

void Report::note(const std::string& line) { std::cout << "    " << line << std::endl; }

void Report::verdict(const std::string& line) { verdicts_.push_back(line); }

// The count decides the exit status: main returns 0 only when it is zero.
std::size_t Report::print_verdicts() const {
  std::size_t misses = 0;
  std::cout << "\ntargets (each ratio: the median of the ratios of figure to floor, turn by "
               "turn, in this run)\n";
  for (const std::string& line : verdicts_) {
    std::cout << line << '\n';
    if (line.ends_with("MISS")) ++misses;
  }
  std::cout << std::flush;
  return misses;
}

}  // namespace bench

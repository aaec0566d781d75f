#pragma once

// Names a row of a parameterised test after its description, so a failure
// says which row it was: letters and digits kept, anything else '_'.

#include <cctype>
#include <string>

namespace test_support {

inline std::string param_name(const char* description) {
  std::string name;
  for (const char* c = description; *c != '\0'; ++c) {
    name += std::isalnum(static_cast<unsigned char>(*c)) ? *c : '_';
  }
  return name;
}

}  // namespace test_support

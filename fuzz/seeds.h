#pragma once

#include <string>
#include <vector>

// The seed corpus of one fuzz target, made by code so that the repository holds no opaque inputs.
// Inputs that once found a fault stay in it, so every replay checks the mend again.
namespace tolm::fuzz {

struct Seed {
  std::string name;  // a file name: letters, digits, '-', '_' and '.'
  std::string bytes;
};

// Defined once per target, beside its `LLVMFuzzerTestOneInput`.
std::vector<Seed> seeds();

}  // namespace tolm::fuzz

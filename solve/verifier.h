#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

// Checks a proposed solution against a problem's sample tests: builds or interprets it in a
// private work folder, runs it on each sample inside the sandbox and compares the outputs.
namespace tolm::solve {

struct VerifyRequest {
  std::string code;
  std::string lang;                                          // "python"; anything else is C++
  std::vector<std::pair<std::string, std::string>> samples;  // input, expected output
  bool loose = false;
};

struct VerifyReport {
  std::uint64_t passed = 0;
  std::uint64_t total = 0;
  std::string note;
  std::string fail_input;
  std::string fail_expected;
  std::string fail_got;

  friend bool operator==(const VerifyReport&, const VerifyReport&) = default;
};

json::Json to_json(const VerifyReport& report);

inline constexpr std::string_view kRefusedInclude =
    "refused: the code #includes a file outside the build directory";
inline constexpr std::string_view kUnsandboxed =
    "ran without the sandbox (bubblewrap could not start)";

// True when a quoted include names a path outside the build folder.
bool include_refused(std::string_view code);

// The blocking work of one verification; an error only when the work folder or the source file
// cannot be written (the system's text). Verifications may run at once; their sandboxed runs
// take turns, one at a time.
Result<VerifyReport> run_verification(const VerifyRequest& request);

}  // namespace tolm::solve

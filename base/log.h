#pragma once

#include <string_view>

namespace tolm::log {

// Writes `prefix` + `message` + "\n" to standard error in one write, so lines from several
// threads never interleave. Callers pass their component prefix ("tavik stt: ", …).
void line(std::string_view prefix, std::string_view message);

}  // namespace tolm::log

#include "shell/engine_options.h"

#include <fmt/format.h>
#include <jsc/jsc.h>

namespace tolm::shell {

namespace {

// The engine library is the one the web processes load, so it knows the same options.
bool engine_knows(std::string_view name) {
  struct Find {
    std::string_view name;
    bool found = false;
  } find{name};
  jsc_options_foreach(
      +[](const char* option, JSCOptionType, const char*, gpointer data) -> gboolean {
        auto* f = static_cast<Find*>(data);
        f->found = f->name == option;
        return f->found;  // stops at the match
      },
      &find);
  return find.found;
}

}  // namespace

std::string describe_engine_options() {
  std::string set, unknown;
  for (const auto& o : kEngineOptions) {
    const auto var = fmt::format("JSC_{}", o.name);
    const char* now = std::getenv(var.c_str());
    fmt::format_to(std::back_inserter(set), "{}{}={}", set.empty() ? "" : ", ", var,
                   now ? now : "");
    if (!engine_knows(o.name))
      fmt::format_to(std::back_inserter(unknown), "{}{}", unknown.empty() ? "" : ", ", o.name);
  }
  auto line = fmt::format("pages' script engine: {}", set);
  if (!unknown.empty()) line += fmt::format(" (this engine has no option {}: ignored)", unknown);
  return line;
}

}  // namespace tolm::shell

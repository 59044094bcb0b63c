#pragma once

#include <cstdlib>
#include <string>
#include <string_view>

namespace tolm::shell {

// Options for the pages' script engine. Each web process reads them from its environment
// (JSC_<name>) as it starts, so they are set in this process before the first one starts.
//   useJIT: without the JIT tiers a web process keeps about 25 MB less (the compilers' code and
//     working memory); interpreted, a streamed answer keeps about the JIT's frame times, though a
//     whole render of a long answer takes two to five times as long (scripts/bench.d/20-web).
//   largeHeapSize: the script heap a page may fill before its first collection (32 MB by
//     default); a page that streams answers left most of it behind as garbage.
//   gcMaxHeapSize: despite its name, how much a page may allocate between two collections, in
//     place of a budget that grows with the heap. The pages keep 2-3 MB of live objects; while an
//     answer streamed, the main page's heap grew to 15 MB between collections, and the engine,
//     which never moves an object, then kept the blocks that the few objects outliving the
//     answer lie in: about 5 MB more of its web process, for good. The price is more collections
//     while an answer streams: up to a tenth more of the renderer's time, about the same frames.
struct EngineOption {
  std::string_view name;
  std::string_view value;
};
inline constexpr EngineOption kEngineOptions[] = {
    {"useJIT", "false"},
    {"largeHeapSize", "2097152"},
    {"gcMaxHeapSize", "2097152"},
};

// Sets each option in the environment; one the user set already is kept. Call while this
// process has one thread: setenv races with any reader of the environment.
inline void export_engine_options() {
  for (const auto& o : kEngineOptions)
    setenv(("JSC_" + std::string(o.name)).c_str(), std::string(o.value).c_str(), 0);
}

// What the log says at start: the options in force, and any the engine does not know (it then
// ignores them, and the web processes say "invalid option" on their error output).
std::string describe_engine_options();

}  // namespace tolm::shell

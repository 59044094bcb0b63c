#include "solve/toolchain.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/process_run.h"
#include "base/text.h"
#include "solve/sandbox.h"

namespace tolm::solve {

namespace fs = std::filesystem;

namespace {

constexpr std::chrono::seconds kProbeLimit{10};

fs::path real_path(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::canonical(path, ec);
  return ec ? fs::path(path) : p;
}

void add_folder(Toolchain& t, const fs::path& f) {
  const bool inside = std::ranges::any_of(t.folders, [&](const fs::path& o) {
    const auto rel = f.lexically_relative(o);
    return !rel.empty() && *rel.begin() != "..";
  });
  if (!inside) t.folders.push_back(f);
}

void add_folders(Toolchain& t, const fs::path& file) {
  for (auto& f : toolchain_folders(file)) add_folder(t, f);
}

// The path a tool found at `path` runs by: that path where its prefix comes with it (a
// virtual environment's interpreter finds its own folder through it), else its real file,
// which finds its installation through its own prefix.
std::string run_path(const std::string& path) {
  const auto by_name = toolchain_folders(path);
  if (by_name.empty() || by_name.front() != fs::path(path)) return path;
  return real_path(path).string();
}

Toolchain plain(const std::string& name) {
  Toolchain t;
  auto found = process::find_on_path(name);
  t.program = found ? real_path(*found).string() : name;
  add_folders(t, t.program);
  return t;
}

// The interpreter's own answer: its executable, its prefixes, then its standard library's
// folders and its shared library, which an installation whose prefix is not bindable (a build
// for ~/.local) needs one by one.
constexpr const char* kPythonQuestion = R"(import sys, sysconfig, os
for p in (sys.executable, sys.prefix, sys.base_prefix, sys.exec_prefix, sys.base_exec_prefix):
  print(p)
for k in ('stdlib', 'platstdlib'):
  print(sysconfig.get_paths().get(k, ''))
if sysconfig.get_config_var('Py_ENABLE_SHARED'):
  print(os.path.join(sysconfig.get_config_var('LIBDIR') or '', sysconfig.get_config_var('INSTSONAME') or ''))
)";

bool is_script(const std::string& path) {
  std::ifstream in(real_path(path), std::ios::binary);
  char head[2] = {};
  return in.read(head, 2) && head[0] == '#' && head[1] == '!';
}

// What the probes found, by PATH and question, until the program restarts: through a version
// manager's shim one probe takes seconds. Only answers are kept, so a tool installed later is
// still found.
template <typename T>
class ProbeCache {
 public:
  std::optional<T> find(const std::string& question) {
    std::lock_guard lock(mu_);
    auto it = answers_.find({path(), question});
    if (it == answers_.end()) return std::nullopt;
    return it->second;
  }
  void keep(const std::string& question, const T& answer) {
    std::lock_guard lock(mu_);
    answers_.insert_or_assign({path(), question}, answer);
  }

 private:
  static std::string path() {
    const char* p = std::getenv("PATH");
    return p ? p : "";
  }
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, T> answers_;
};

ProbeCache<std::string>& runnable_tools() {
  static ProbeCache<std::string> cache;
  return cache;
}

ProbeCache<Toolchain>& pythons() {
  static ProbeCache<Toolchain> cache;
  return cache;
}

}  // namespace

std::optional<std::string> first_runnable_tool(std::span<const std::string_view> names) {
  std::string question;
  for (std::string_view name : names) question.append(name).push_back('\0');
  if (auto known = runnable_tools().find(question)) return known;
  for (std::string_view name : names) {
    auto path = process::find_on_path(std::string(name));
    if (!path) continue;
    process::ProcessSpec probe;
    probe.argv = {*path, "--version"};
    probe.capture_stdout = false;
    probe.time_limit = kProbeLimit;
    if (process::run_process(probe).end == process::ProcessResult::End::Exited) {
      runnable_tools().keep(question, std::string(name));
      return std::string(name);
    }
  }
  return std::nullopt;
}

Toolchain resolve_python(const std::string& name) {
  auto path = process::find_on_path(name);
  if (!path) return plain(name);
  if (auto known = pythons().find(name)) return *known;
  process::ProcessSpec ask;
  ask.argv = {*path, "-c", kPythonQuestion};
  ask.time_limit = kProbeLimit;
  auto r = process::run_process(ask);
  if (r.end != process::ProcessResult::End::Exited || r.exit_code != 0) return plain(name);
  auto lines = text::split_lines(r.out);
  if (lines.empty() || !fs::path(lines[0]).is_absolute()) return plain(name);
  Toolchain t;
  // A shim answers for another program; anything else runs by the name found.
  t.program = run_path(is_script(*path) ? std::string(lines[0]) : *path);
  // The executable may be a link into another installation (a virtual environment's is).
  add_folders(t, real_path(t.program));
  for (std::size_t i = 1; i < lines.size() && i < 5; ++i) {
    fs::path prefix(lines[i]);
    if (prefix.is_absolute() && bindable_folder(prefix)) add_folders(t, prefix / "bin" / "python");
  }
  add_folders(t, t.program);
  for (std::size_t i = 5; i < lines.size(); ++i) {
    const fs::path part(lines[i]);
    std::error_code ec;
    if (!part.is_absolute() || !fs::exists(part, ec)) continue;
    const fs::path real = real_path(part.string());
    if (toolchain_folders(real).empty()) continue;  // a system folder's
    if (!fs::is_directory(real, ec) || bindable_folder(real)) add_folder(t, real);
  }
  pythons().keep(name, t);
  return t;
}

Toolchain resolve_compiler(const std::string& name) {
  return plain(name);
}

}  // namespace tolm::solve

// The page's command map (web/src/frame/commands.ts) against the native tables: a command the
// page types but the dispatcher lacks fails only at run time, and one the dispatcher gains
// without a page type cannot be called from the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/dispatcher.h"
#include "shell/acl.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;

std::string read_map() {
  const char* top = std::getenv("TOLM_SOURCE_DIR");
  if (top == nullptr) return {};
  std::ifstream in(fs::path(top) / "web/src/frame/commands.ts");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The names of one interface of the map: each entry begins a line, two spaces in, with the name
// bare or quoted; deeper lines and comments are not entries.
std::set<std::string> names_of(const std::string& source, const std::string& interface_name) {
  std::set<std::string> names;
  const std::string open = "export interface " + interface_name + " {\n";
  auto start = source.find(open);
  if (start == std::string::npos) return names;
  auto end = source.find("\n}\n", start);
  std::istringstream body(source.substr(start + open.size(), end - start - open.size()));
  static const std::regex entry(R"re(^  (?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_]*)):)re");
  std::smatch m;
  for (std::string line; std::getline(body, line);)
    if (std::regex_search(line, m, entry)) names.insert(m[1].matched ? m[1].str() : m[2].str());
  return names;
}

TEST(PageCommands, MapHoldsExactlyTheDispatchersCommands) {
  const auto source = read_map();
  ASSERT_FALSE(source.empty()) << "web/src/frame/commands.ts not read";
  std::set<std::string> table;
  for (const auto& spec : command_table()) table.emplace(spec.name);
  EXPECT_THAT(names_of(source, "Commands"), ::testing::ContainerEq(table));
}

TEST(PageCommands, PluginCommandsAreGranted) {
  const auto source = read_map();
  ASSERT_FALSE(source.empty()) << "web/src/frame/commands.ts not read";
  const auto plugins = names_of(source, "PluginCommands");
  ASSERT_FALSE(plugins.empty());
  const auto allowed = shell::acl::allowed_commands();
  const std::set<std::string> granted(allowed.begin(), allowed.end());
  for (const auto& name : plugins) EXPECT_TRUE(granted.contains(name)) << name;
}

}  // namespace
}  // namespace tolm::app

// The page's command map (web/src/frame/commands.ts) against the native tables: a command the
// page types but the dispatcher lacks fails only at run time, and one the dispatcher gains
// without a page type cannot be called from the page.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include "app/commands/commands.h"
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

// A command's argument keys, each with whether it may be left out and its type as the page
// writes it.
using ArgKeys = std::map<std::string, std::pair<bool, std::string>>;

// The page's spelling of what the dispatcher reads for each kind.
std::string page_type(ArgKind kind) {
  switch (kind) {
    case ArgKind::Text:
      return "string";
    case ArgKind::OptText:
      return "Opt<string>";
    case ArgKind::Bool:
      return "boolean";
    case ArgKind::OptIndex:
      return "Opt<number>";
    case ArgKind::Id:
      return "number";
    case ArgKind::OptRegion:
      return "Opt<ScreenRegion>";
    case ArgKind::OptMode:
      return "Opt<string>";
    case ArgKind::StringMap:
      return "Record<string, string>";
    case ArgKind::PairList:
      return "[string, string][]";
    case ArgKind::AnswerRequest:
      return "object";
  }
  return "?";
}

// Runs of white space as one space, none at either end.
std::string squeeze(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The arguments of every entry of `Commands`, read from the first element of its tuple: `None`,
// `Switch` or an object type whose members are `key: type` or `key?: type`, split at the
// semicolons outside brackets.
std::map<std::string, ArgKeys> page_args(const std::string& source) {
  std::map<std::string, ArgKeys> out;
  const std::string open = "export interface Commands {\n";
  auto start = source.find(open);
  if (start == std::string::npos) return out;
  const std::string body =
      source.substr(start + open.size(), source.find("\n}\n", start) - start - open.size());
  static const std::regex entry(R"re((^|\n)  ([a-z_0-9]+): (\[\s*)?)re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), entry);
       it != std::sregex_iterator(); ++it) {
    ArgKeys& keys = out[(*it)[2].str()];
    std::size_t at = static_cast<std::size_t>(it->position() + it->length());
    if (body.compare(at, 6, "Switch") == 0) keys["on"] = {false, "boolean"};
    if (!(*it)[3].matched || body[at] != '{') continue;  // None, Switch
    int depth = 0;
    std::string member;
    for (std::size_t i = at + 1; i < body.size(); ++i) {
      const char c = body[i];
      if (depth == 0 && (c == ';' || c == '}')) {
        static const std::regex key(R"re(^\s*([A-Za-z_][A-Za-z0-9_]*)(\??):)re");
        std::smatch m;
        if (std::regex_search(member, m, key))
          keys[m[1].str()] = {m[2].length() > 0, squeeze(m.suffix().str())};
        member.clear();
        if (c == '}') break;
        continue;
      }
      if (c == '{' || c == '[' || c == '<' || c == '(') ++depth;
      if (c == '}' || c == ']' || c == '>' || c == ')') --depth;
      member += c;
    }
  }
  return out;
}

// Same names, and for each the same argument keys with the same optionality and type: a key the
// page leaves out that the dispatcher requires, or sends as another type, fails only at run time.
TEST(PageCommands, MapHoldsExactlyTheDispatchersCommandsAndArguments) {
  const auto source = read_map();
  ASSERT_FALSE(source.empty()) << "web/src/frame/commands.ts not read";
  std::map<std::string, ArgKeys> native;
  for (const Command& command : commands::command_table()) {
    ArgKeys& keys = native[std::string(command.name)];
    for (const ArgSpec& arg : command.args)
      keys[std::string(arg.key)] = {optional_kind(arg.kind), page_type(arg.kind)};
  }
  const auto page = page_args(source);
  std::set<std::string> page_names, native_names;
  for (const auto& [name, keys] : page) page_names.insert(name);
  for (const auto& [name, keys] : native) native_names.insert(name);
  EXPECT_THAT(names_of(source, "Commands"), ::testing::ContainerEq(native_names));
  EXPECT_THAT(page_names, ::testing::ContainerEq(native_names));
  for (const auto& [name, keys] : native) {
    auto it = page.find(name);
    if (it == page.end()) continue;
    EXPECT_EQ(it->second, keys) << name << ": argument keys (true: may be left out) and types";
  }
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

// The page's event map (web/src/frame/events.ts) against the native table: an event the native
// side sends that the page's map lacks, or types otherwise, is heard by no listener or read as
// what it is not, and nothing but this test would tell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>

#include "app/events.h"
#include "base/paths.h"

namespace tolm::app {
namespace {

namespace fs = std::filesystem;

std::string read_map() {
  const char* top = std::getenv("TOLM_SOURCE_DIR");
  if (top == nullptr) return {};
  return paths::read_file(fs::path(top) / "web/src/frame/events.ts").value_or("");
}

// The payload a page type stands for: `unknown` (the page reads it with a reader of its own), an
// object type or a named interface are records.
std::optional<Payload> payload_of(const std::string& type) {
  if (type == "null") return Payload::Empty;
  if (type == "boolean") return Payload::Flag;
  if (type == "string") return Payload::Text;
  if (type == "number") return Payload::Number;
  static const std::regex record(R"re(^(unknown|\{.*\}|[A-Z][A-Za-z0-9]*)$)re");
  if (std::regex_match(type, record)) return Payload::Record;
  return std::nullopt;
}

const char* payload_name(std::optional<Payload> p) {
  if (!p) return "(not a payload type)";
  switch (*p) {
    case Payload::Empty:
      return "null";
    case Payload::Flag:
      return "boolean";
    case Payload::Text:
      return "string";
    case Payload::Number:
      return "number";
    case Payload::Record:
      return "record";
  }
  return "?";
}

// The entries of `ShellEvents`, one a line two spaces in, the name bare or quoted, the type up
// to the line's semicolon.
std::map<std::string, std::string> page_events(const std::string& source) {
  std::map<std::string, std::string> out;
  const std::string open = "export interface ShellEvents {\n";
  auto start = source.find(open);
  if (start == std::string::npos) return out;
  auto end = source.find("\n}\n", start);
  std::istringstream body(source.substr(start + open.size(), end - start - open.size()));
  static const std::regex entry(R"re(^  (?:"([^"]+)"|([A-Za-z_][A-Za-z0-9_]*)): (.*);$)re");
  std::smatch m;
  for (std::string line; std::getline(body, line);)
    if (std::regex_match(line, m, entry)) out[m[1].matched ? m[1].str() : m[2].str()] = m[3].str();
  return out;
}

using Table = std::map<std::string, std::string>;  // name → payload as the page types it

TEST(PageEvents, MapHoldsExactlyTheNativeEventsWithTheirPayloads) {
  const auto source = read_map();
  ASSERT_FALSE(source.empty()) << "web/src/frame/events.ts not read";
  Table native, page;
  for (const EventSpec& event : event_table()) {
    EXPECT_FALSE(native.contains(std::string(event.name))) << event.name << " declared twice";
    native[std::string(event.name)] = payload_name(event.payload);
  }
  for (const auto& [name, type] : page_events(source)) page[name] = payload_name(payload_of(type));
  EXPECT_THAT(page, ::testing::ContainerEq(native));
}

}  // namespace
}  // namespace tolm::app

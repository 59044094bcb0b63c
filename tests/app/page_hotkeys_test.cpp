// The hotkey table and what is held to it: its rows as what the rest of the program takes for
// granted, the rows the settings page receives, and the page's lists of the actions each window
// has a handler for (web/src/frame/hotkeyActions.ts). An action the table gains that the page's
// lists do not name would send an event that no window acts on, and nothing else would tell.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "app/hotkeys/hotkey_table.h"
#include "app/hotkeys/hotkeys.h"
#include "base/json.h"
#include "base/paths.h"
#include "tests/support/dispatcher_harness.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;
using app::HotkeyEffect;
using app::HotkeyPage;
using app::kHotkeyActions;

std::string read_lists() {
  const char* top = std::getenv("TOLM_SOURCE_DIR");
  if (top == nullptr) return {};
  return paths::read_file(fs::path(top) / "web/src/frame/hotkeyActions.ts").value_or("");
}

// The quoted names of `export const NAME = [ ... ] as const;`; none when it is not there.
std::set<std::string> page_list(const std::string& source, const std::string& name) {
  std::set<std::string> out;
  const std::string open = "export const " + name + " = [";
  const auto start = source.find(open);
  if (start == std::string::npos) return out;
  const auto end = source.find("] as const;", start);
  if (end == std::string::npos) return out;
  const std::string body = source.substr(start + open.size(), end - start - open.size());
  static const std::regex quoted(R"re("([^"]+)")re");
  for (auto it = std::sregex_iterator(body.begin(), body.end(), quoted);
       it != std::sregex_iterator(); ++it)
    out.insert((*it)[1].str());
  return out;
}

std::set<std::string> rows_of(HotkeyPage page) {
  std::set<std::string> out;
  for (const auto& a : kHotkeyActions)
    if (a.page == page) out.emplace(a.name);
  return out;
}

TEST(PageHotkeys, EachWindowsListHoldsExactlyTheActionsOfItsPage) {
  const auto source = read_lists();
  ASSERT_FALSE(source.empty()) << "web/src/frame/hotkeyActions.ts not read";
  EXPECT_THAT(page_list(source, "MAIN_HOTKEY_ACTIONS"),
              ::testing::ContainerEq(rows_of(HotkeyPage::Main)));
  EXPECT_THAT(page_list(source, "OVERLAY_HOTKEY_ACTIONS"),
              ::testing::ContainerEq(rows_of(HotkeyPage::Overlay)));
}

// What the rest of the program takes for granted of the rows: one row per name, a default that
// parses and no two defaults alike, words for the page and the desktop, and a page exactly for
// the actions whose press sends `hotkey`.
TEST(HotkeyTable, RowsAreWellFormed) {
  std::set<std::string> names, labels, descriptions;
  std::vector<app::Combination> defaults;
  int push_to_talk = 0;
  for (const auto& a : kHotkeyActions) {
    SCOPED_TRACE(a.name);
    EXPECT_TRUE(std::regex_match(std::string(a.name), std::regex("[a-z]+(-[a-z]+)*")));
    EXPECT_TRUE(names.emplace(a.name).second) << "named twice";
    EXPECT_TRUE(labels.emplace(a.label).second) << "label twice";
    EXPECT_TRUE(descriptions.emplace(a.description).second) << "description twice";
    EXPECT_FALSE(a.label.empty());
    EXPECT_FALSE(a.description.empty());
    auto combo = app::parse_combination(a.keys);
    ASSERT_TRUE(combo) << a.keys << ": " << combo.error().display();
    for (const auto& other : defaults)
      EXPECT_FALSE(other.modifiers == combo->modifiers && other.keysym == combo->keysym)
          << a.keys << " is another action's default";
    defaults.push_back(*combo);
    EXPECT_EQ(a.page != HotkeyPage::None, app::announces(a.effect));
    push_to_talk += a.effect == HotkeyEffect::PushToTalk;
    EXPECT_EQ(app::find_hotkey_action(a.name), &a);
  }
  EXPECT_EQ(push_to_talk, 1);
  EXPECT_EQ(app::find_hotkey_action("Answer-Latest"), nullptr);  // names are exact
}

// The settings page lists what this answers, in its order, by its labels.
TEST(PageHotkeys, ActionsGetAnswersTheRowsInOrderWithTheirLabels) {
  TempHome home;
  Harness h;
  auto got = json::parse_strict(h.call("hotkey_actions_get").value());
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->is_array());
  ASSERT_EQ(got->size(), std::size(kHotkeyActions));
  for (std::size_t i = 0; i < got->size(); ++i)
    EXPECT_EQ((*got)[i], json::Json::object({{"action", std::string(kHotkeyActions[i].name)},
                                             {"label", std::string(kHotkeyActions[i].label)}}));
  // The labels as the settings page has always shown them.
  EXPECT_EQ(got->front(),
            json::Json::object({{"action", "answer-latest"}, {"label", "Answer latest"}}));
  EXPECT_EQ((*got)[5], json::Json::object({{"action", "overlay-opacity-down"},
                                           {"label", "Overlay opacity \u2212"}}));
}

}  // namespace
}  // namespace tolm::test

/*
 * These tests check the shell's command access list. allowed_commands lists permitted
 * "plugin:service|command" names. split separates the service from the command. check decides
 * whether a command may run, given the calling window's label and whether the request came from
 * the app's own origin. A denial comes back as an error whose display text names the refused
 * command.
 */
#include "shell/acl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace tolm::shell {
namespace {

// The table must be free of duplicates and grouped by service, with each group in strictly
// ascending command order.
TEST(AclTest, AllowedTableHoldsEachServiceSortedWithoutDuplicates) {
  auto names = acl::allowed_commands();
  ASSERT_FALSE(names.empty());
  std::set<std::string_view> unique(names.begin(), names.end());
  EXPECT_EQ(unique.size(), names.size());

  std::set<std::string_view> services_done;
  std::string_view prev_service, prev_cmd;
  for (auto n : names) {
    auto split = acl::split(n);
    ASSERT_TRUE(split) << n;
    // Within one service the commands must rise strictly. An equal or smaller command fails here.
    if (split->service == prev_service) {
      EXPECT_LT(prev_cmd, split->command) << n;
    } else {
      // Each service's commands stand together.
      EXPECT_TRUE(services_done.insert(split->service).second) << n;
    }
    prev_service = split->service;
    prev_cmd = split->command;
  }
}

// The same command can be allowed for one window label and refused for another. A foreign origin
// is refused even for a listed command. Matching is exact, so "versionx" and a command without a
// bar are refused.
TEST(AclTest, CheckByWindowLabelAndOrigin) {
  struct Case {
    std::string_view command, label;
    bool own_origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:app|version", "main", true, true},
      {"plugin:updater|check", "region", true, true},
      {"plugin:dialog|open", "region", true, true},
      {"plugin:event|emit_to", "overlay", true, true},
      {"plugin:process|restart", "main", true, true},
      {"plugin:window|set_size", "overlay", true, true},
      {"plugin:window|set_opacity", "overlay", true, true},
      {"plugin:process|exit", "main", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|set_focus", "overlay", true, false},
      {"plugin:window|set_ignore_cursor_events", "overlay", true, false},
      {"plugin:global-shortcut|register", "main", true, false},
      {"plugin:global-shortcut|unregister_all", "region", true, false},
      {"plugin:app|version", "settings", true, false},  // unknown label
      {"plugin:app|version", "", true, false},
      {"plugin:app|version", "main", false, false},  // foreign origin
      {"plugin:event|listen", "overlay", false, false},
      {"plugin:app|versionx", "main", true, false},
      {"plugin:app", "main", true, false},
  };
  for (const auto& c : cases) {
    auto r = acl::check(c.command, c.label, c.own_origin);
    EXPECT_EQ(r.has_value(), c.allowed) << c.command << " in " << c.label;
    if (!c.allowed) {
      // Every refusal carries the full command string in the same message form.
      EXPECT_EQ(r.error().display(), "Command " + std::string(c.command) + " not allowed by ACL");
    }
  }
}

// The split happens at the first bar only, so "plugin:a|b|c" gives command "b|c". A name without
// the "plugin:" prefix or without a bar yields nothing.
TEST(AclTest, SplitsServiceAndCommandAtTheFirstBar) {
  auto s = acl::split("plugin:window|set_size");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "window");
  EXPECT_EQ(s->command, "set_size");
  s = acl::split("plugin:a|b|c");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->service, "a");
  EXPECT_EQ(s->command, "b|c");
  EXPECT_FALSE(acl::split("plugin:nobar"));
  EXPECT_FALSE(acl::split("hotkeys_get"));
  EXPECT_FALSE(acl::is_plugin_command("hotkeys_get"));
  EXPECT_TRUE(acl::is_plugin_command("plugin:app|name"));
}

}  // namespace
}  // namespace tolm::shell

#include "app/command_line.h"
#include "app/commands/commands.h"
#include "app/hotkeys/hotkeys.h"
#include "app/settings.h"

namespace tolm::app::commands {

namespace {

Outcome hotkeys_get(Inputs& in) {
  json::Json map = json::Json::object();
  for (auto& [action, combination] : in_action_order(in.state().hotkeys.get()))
    map[action] = std::move(combination);
  return map;
}

// The table as the settings page lists it: each action's name and label.
Outcome hotkey_actions_get(Inputs&) {
  json::Json rows = json::Json::array();
  for (const auto& a : kHotkeyActions)
    rows.push_back(
        json::Json::object({{"action", std::string(a.name)}, {"label", std::string(a.label)}}));
  return rows;
}

}  // namespace

std::span<const Command> hotkey_commands() {
  static const Args on{{"on", ArgKind::Bool}};
  static const Command commands[] = {
      {.name = "hotkeys_get", .body = hotkeys_get},
      {.name = "hotkey_actions_get", .body = hotkey_actions_get},
      {.name = "hotkeys_set",
       .args = {{"hotkeys", ArgKind::StringMap}},
       .body =
           [](Inputs& in) {
             return null_or(hotkeys_set(in.app(), in.state(), in.string_map("hotkeys")));
           }},
      {.name = "hotkey_errors_get",
       .body = [](Inputs& in) -> Outcome { return in.state().hotkey_errors.get(); }},
      // The recorder's name for a key: the symbol it gives on the active layout.
      {.name = "hotkey_key_name",
       .args = {{"code", ArgKind::Text}},
       .body = [](Inputs& in) -> Outcome { return layout_key_name(in.app(), in.text("code")); }},
      {.name = "hotkey_notice_get",
       .body = [](Inputs& in) -> Outcome { return hotkey_notice(in.app()); }},
      // The suspension belongs to the calling window's page: it ends when that page goes.
      {.name = "hotkeys_suspend",
       .window = CallerWindow::Read,
       .args = on,
       .body =
           [](Inputs& in) {
             return null_or(hotkeys_suspend(in.app(), in.flag("on"), in.window()));
           }},
      {.name = "hotkey_force_get",
       .body = [](Inputs&) -> Outcome { return settings_load().hotkey_force; }},
      {.name = "hotkey_force_set",
       .args = on,
       .body = [](Inputs& in) -> Outcome {
         hotkey_force_set(in.app(), in.flag("on"));
         return nullptr;
       }},
  };
  return commands;
}

}  // namespace tolm::app::commands

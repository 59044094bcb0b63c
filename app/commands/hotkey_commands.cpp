#include "app/command_line.h"
#include "app/commands/commands.h"
#include "app/hotkeys/hotkeys.h"
#include "app/settings.h"

namespace tolm::app::commands {

void register_hotkey_commands(Bodies& bodies) {
  bodies.add("hotkeys_get", [](Inputs& in) -> Outcome {
    json::Json map = json::Json::object();
    for (auto& [action, combination] : in_action_order(in.state().hotkeys.get()))
      map[action] = std::move(combination);
    return map;
  });
  bodies.add("hotkeys_set", [](Inputs& in) {
    return null_or(hotkeys_set(in.app(), in.state(), in.string_map("hotkeys")));
  });
  bodies.add("hotkey_errors_get",
             [](Inputs& in) -> Outcome { return in.state().hotkey_errors.get(); });
  bodies.add("hotkey_notice_get", [](Inputs& in) -> Outcome { return hotkey_notice(in.app()); });
  bodies.add("hotkeys_suspend", [](Inputs& in) {
    return null_or(hotkeys_suspend(in.app(), in.flag("on"), in.window()));
  });
  bodies.add("hotkey_force_get", [](Inputs&) -> Outcome { return settings_load().hotkey_force; });
  bodies.add("hotkey_force_set", [](Inputs& in) -> Outcome {
    hotkey_force_set(in.app(), in.flag("on"));
    return nullptr;
  });
}

}  // namespace tolm::app::commands

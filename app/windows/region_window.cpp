#include "app/windows/region_window.h"

#include <cmath>
#include <optional>
#include <utility>

namespace tolm::app {

namespace {

void record_origin(Application& app, Position at) {
  if (auto state = app.try_state())
    state->region_origin.set(std::pair<std::int64_t, std::int64_t>(at.x, at.y));
}

struct PickerView {
  std::optional<Monitor> monitor;
  bool open = false;
};

// One look on the main thread: the monitor, and whether the picker is still there (its origin
// recorded anew while it is: the window manager may have moved it since it was made).
PickerView look(Application& app) {
  return on_main(app, [&app] {
    shell::App* shell = app.shell();
    shell::Window* picker = app.window(kRegionLabel);
    PickerView v{shell ? shell->primary_monitor() : std::nullopt, picker != nullptr};
    if (picker)
      if (auto at = picker->inner_position()) record_origin(app, *at);
    return v;
  });
}

}  // namespace

web::config::WindowConfig region_window_record(const Monitor& monitor) {
  const double scale = monitor.scale > 0 ? monitor.scale : 1.0;
  web::config::WindowConfig r;
  r.label = kRegionLabel;
  r.url = "index.html#region";
  r.title = "Select region";
  r.width = int(std::lround(monitor.size.width / scale));
  r.height = int(std::lround(monitor.size.height / scale));
  // The monitor's corner: (0, 0) when the primary monitor holds the desktop's origin.
  r.x = int(std::lround(monitor.position.x / scale));
  r.y = int(std::lround(monitor.position.y / scale));
  r.decorations = false;
  r.transparent = true;
  r.always_on_top = true;
  r.skip_taskbar = true;
  r.shadow = false;
  r.focus = true;
  // X11 has no capture exclusion; captures wait for the picker to close instead.
  r.content_protected = false;
  return r;
}

OpResult open_region_window(Application& app) {
  if (shell::Window* open = app.window(kRegionLabel)) {
    (void)open->set_focus();
    return {};
  }
  shell::App* shell = app.shell();
  auto monitor = shell ? shell->primary_monitor() : std::nullopt;
  if (!monitor) return fail(std::string("no primary monitor"));
  shell::Window* made =
      TRY(shell->create_window(shell::window_spec(region_window_record(*monitor))));
  if (auto at = made->inner_position()) record_origin(app, *at);
  return {};
}

OpResult open_region_window_from_task(Application& app) {
  return on_main(app, [&app] { return open_region_window(app); });
}

Result<solve::ScreenFrame> screen_frame(Application& app, std::stop_token stop) {
  PickerView v = look(app);
  if (v.open) {
    const auto deadline = rt::Clock::now() + kPickerGoneLimit;
    while (v.open && rt::Clock::now() < deadline) {
      if (!rt::sleep_for(std::chrono::milliseconds(10), stop)) break;
      v = look(app);
    }
    // One more turn of the main loop, in which the toolkit flushes the window's removal to the
    // X server before the copy is asked for.
    if (!v.open) v = look(app);
  }
  if (!v.monitor) return fail(std::string("ocr: no primary monitor"));
  const Monitor& m = *v.monitor;
  solve::ScreenFrame frame{
      m.position.x, m.position.y, {m.position.x, m.position.y, m.size.width, m.size.height}};
  if (auto state = app.try_state())
    if (auto origin = state->region_origin.get()) {
      frame.origin_x = origin->first;
      frame.origin_y = origin->second;
    }
  return frame;
}

}  // namespace tolm::app

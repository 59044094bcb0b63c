#include "app/windows/region_window.h"

#include <cmath>
#include <optional>
#include <utility>

#include "base/desktop.h"
#include "base/rt.h"

namespace tolm::app {

namespace {

void record_origin(Application& app, Position at) {
  app.state().region_origin.set(std::pair<std::int64_t, std::int64_t>(at.x, at.y));
}

struct PickerView {
  std::optional<Monitor> monitor;
  bool open = false;
  std::optional<rt::Job<void>> gone;  // watched: done once the open picker is destroyed
};

// One look on the main thread: the monitor, and whether the picker is still there (its origin
// recorded anew while it is: the window manager may have moved it since it was made). With
// `watch`, an open picker's end is watched too. Nothing once `stop` is requested.
std::optional<PickerView> look(Application& app, bool watch, std::stop_token stop) {
  auto seen = on_main(
      app,
      [&app, watch] {
        shell::App* shell = app.shell();
        shell::Window* picker = app.window(kRegionLabel);
        PickerView v{shell ? shell->primary_monitor() : std::nullopt, picker != nullptr, {}};
        if (!picker) return v;
        if (auto at = picker->inner_position()) record_origin(app, *at);
        if (watch) {
          auto ended = std::make_shared<rt::Promise<void>>();
          v.gone = ended->job();
          picker->on_event([ended](const shell::WindowEvent& e) {
            if (e.kind == shell::WindowEventKind::Destroyed) ended->set();
          });
        }
        return v;
      },
      std::move(stop));
  if (!seen) return std::nullopt;
  return std::move(*seen);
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

namespace {

// The monitor as the screen shows it now, when nothing draws what lies behind a transparent
// window; nothing with a compositing manager, in a Wayland session, or when the copy fails.
std::shared_ptr<const RegionStill> take_still(shell::App& shell, const Monitor& m) {
  if (shell.composited() || desktop::wayland_session()) return nullptr;
  auto shot = solve::capture_x11({m.position.x, m.position.y, m.size.width, m.size.height});
  if (!shot) return nullptr;
  auto picture = std::make_shared<shell::Backdrop>(
      shell::Backdrop{std::move(shot->pixels), shot->width, shot->height});
  return std::make_shared<const RegionStill>(RegionStill{std::move(picture), m.position});
}

// A closed picker's still goes once its selection has had time to be read.
void drop_still_later(Application& app, shell::Window& picker) {
  picker.on_event([&app](const shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::Destroyed) return;
    const auto& state = app.shared_state();
    const RegionStill* still = state->region_still.get().get();
    if (!still) return;
    rt::spawn([state, still](std::stop_token stop) {
      if (!rt::sleep_for(kStillKept, stop)) return;
      state->region_still.with([still](auto& kept) {
        if (kept.get() == still) kept.reset();
      });
    });
  });
}

}  // namespace

OpResult open_region_window(Application& app) {
  if (shell::Window* open = app.window(kRegionLabel)) {
    // A picker hidden by panic-hide is made anew rather than shown again: shown again, its first
    // key could go nowhere (Escape then left the veil up), and the screen beneath has changed
    // since its still was taken.
    if (open->is_visible().value_or(true)) {
      (void)open->set_focus();
      return {};
    }
    TRY(open->destroy());
  }
  shell::App* shell = app.shell();
  auto monitor = shell ? shell->primary_monitor() : std::nullopt;
  if (!monitor) return fail(std::string("no primary monitor"));
  auto spec = shell::window_spec(region_window_record(*monitor));
  // Taken before the picker exists, so that it is not in the picture.
  auto still = take_still(*shell, *monitor);
  if (still) spec.backdrop = still->picture;
  app.state().region_still.set(still);
  shell::Window* made = TRY(shell->create_window(spec));
  if (auto at = made->inner_position()) record_origin(app, *at);
  if (still) drop_still_later(app, *made);
  return {};
}

std::optional<Result<solve::ScreenCapture>> capture_from_still(Application& app,
                                                               const solve::Region& region) {
  AppState& state = app.state();
  auto still = state.region_still.get();
  if (!still) return std::nullopt;
  const shell::Backdrop& p = *still->picture;
  solve::ScreenFrame frame{
      still->at.x,
      still->at.y,
      {still->at.x, still->at.y, std::int64_t(p.width), std::int64_t(p.height)}};
  if (auto origin = state.region_origin.get()) {
    frame.origin_x = origin->first;
    frame.origin_y = origin->second;
  }
  auto rect = solve::clamp_region(region, frame);
  if (!rect) return std::unexpected(rect.error());
  return solve::crop(p.pixels, p.width,
                     {rect->x - still->at.x, rect->y - still->at.y, rect->width, rect->height});
}

OpResult open_region_window_from_task(Application& app) {
  return on_main(app, [&app] { return open_region_window(app); });
}

Result<solve::ScreenFrame> screen_frame(Application& app, std::stop_token stop) {
  auto v = look(app, true, stop);
  if (v && v->open) {
    // A window gone without its event (its shell went first) leaves the job abandoned: gone too.
    (void)rt::await_for(*v->gone, kPickerGoneLimit, stop);
    // One more turn of the main loop, in which the toolkit flushes the window's removal to the
    // X server before the copy is asked for.
    v = look(app, false, stop);
  }
  if (!v) return fail(std::string("command stopped"));
  if (!v->monitor) return fail(std::string("ocr: no primary monitor"));
  const Monitor& m = *v->monitor;
  solve::ScreenFrame frame{
      m.position.x, m.position.y, {m.position.x, m.position.y, m.size.width, m.size.height}};
  if (auto origin = app.state().region_origin.get()) {
    frame.origin_x = origin->first;
    frame.origin_y = origin->second;
  }
  return frame;
}

}  // namespace tolm::app

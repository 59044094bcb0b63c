#include "app/windows/region_window.h"

#include <cmath>
#include <optional>
#include <thread>
#include <utility>

#include "app/windows/capture_windows.h"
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

// Whether the picker shows a still of the screen: nothing draws what lies behind a transparent
// window without a compositing manager (X11 only; a Wayland desktop always composites).
bool needs_still(shell::App& shell) {
  return !shell.composited() && !desktop::wayland_session();
}

// The monitor as the screen shows it now, the program's own windows painted over as every
// capture paints them (the overlay has left the screen before); nothing when the copy fails.
std::shared_ptr<const RegionStill> take_still(Application& app, const Monitor& m) {
  const solve::ScreenRect rect{m.position.x, m.position.y, m.size.width, m.size.height};
  auto shot = solve::capture_x11(rect);
  if (!shot) return nullptr;
  solve::blank_out(*shot, rect, own_windows_shown(app));
  auto picture = std::make_shared<shell::Backdrop>(
      shell::Backdrop{std::move(shot->pixels), shot->width, shot->height, m.position});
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

// Main thread only. A picker being made: the overlay has left the screen for its still, which
// is taken once the windows beneath have drawn themselves again.
bool g_opening = false;

// The overlay kept away for the picker's still comes back once the picker has gone, or was
// hidden (panic-hide), whichever comes first.
void overlay_back_when_gone(Application& app, shell::Window& picker) {
  auto held = std::make_shared<bool>(true);
  picker.on_event([&app, held](const shell::WindowEvent& e) {
    using enum shell::WindowEventKind;
    if ((e.kind == Destroyed || e.kind == Hidden) && std::exchange(*held, false))
      let_overlay_back(app);
  });
}

// The picker over the primary monitor, with the still of the screen when it needs one.
OpResult make_picker(Application& app) {
  shell::App* shell = app.shell();
  auto monitor = shell ? shell->primary_monitor() : std::nullopt;
  if (!monitor) return fail(std::string("no primary monitor"));
  auto spec = shell::window_spec(region_window_record(*monitor));
  // Taken before the picker exists, so that it is not in the picture.
  auto still = needs_still(*shell) ? take_still(app, *monitor) : nullptr;
  if (still) spec.backdrop = still->picture;
  app.state().region_still.set(still);
  shell::Window* made = TRY(shell->create_window(spec));
  if (auto at = made->inner_position()) record_origin(app, *at);
  // The window manager places it where it will (i3 puts it below its bar): the selection counts
  // from where its client area lies on the screen.
  made->on_event([&app, made](const shell::WindowEvent& e) {
    if (e.kind != shell::WindowEventKind::Moved) return;
    if (auto at = made->inner_position()) record_origin(app, *at);
  });
  if (still) drop_still_later(app, *made);
  return {};
}

enum class Opening { Done, Settling };

OpResult finish_opening(Application& app);

// The first part, on the main thread: focuses or replaces the open picker, or starts a new one.
// Settling: the overlay has just left the screen, and `finish_opening` makes the picker once the
// screen beneath it has been drawn again.
Result<Opening> begin_opening(Application& app) {
  if (shell::Window* open = app.window(kRegionLabel)) {
    // A picker hidden by panic-hide is made anew rather than shown again: shown again, its first
    // key could go nowhere (Escape then left the veil up), and the screen beneath has changed
    // since its still was taken.
    if (open->is_visible().value_or(true)) {
      (void)open->set_focus();
      return Opening::Done;
    }
    TRY(open->destroy());
  }
  // Another request is making it.
  if (g_opening) return Opening::Done;
  shell::App* shell = app.shell();
  if (!shell || !needs_still(*shell)) {
    TRY(make_picker(app));
    return Opening::Done;
  }
  // What the overlay covers is what the user may want to select: it leaves the still, and
  // comes back once the picker has gone (as a capture keeps it away, also when it was hidden:
  // a hotkey that shows it meanwhile shows it then).
  g_opening = true;
  if (keep_overlay_away(app) > std::chrono::steady_clock::now()) return Opening::Settling;
  TRY(finish_opening(app));
  return Opening::Done;
}

OpResult finish_opening(Application& app) {
  g_opening = false;
  auto made = make_picker(app);
  shell::Window* picker = app.window(kRegionLabel);
  if (!made || !picker) {
    let_overlay_back(app);
    return made;
  }
  overlay_back_when_gone(app, *picker);
  return {};
}

}  // namespace

OpResult open_region_window(Application& app) {
  if (TRY(begin_opening(app)) == Opening::Settling)
    rt::spawn([&app](std::stop_token stop) {
      (void)rt::sleep_for(kOverlaySettle, stop);
      app.post_to_main([&app] { (void)finish_opening(app); });
    });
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
  if (TRY(on_main(app, [&app] { return begin_opening(app); })) == Opening::Done) return {};
  std::this_thread::sleep_for(kOverlaySettle);
  return on_main(app, [&app] { return finish_opening(app); });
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

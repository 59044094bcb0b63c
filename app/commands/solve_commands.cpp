#include <memory>
#include <optional>

#include "app/commands/blocking.h"
#include "app/commands/commands.h"
#include "app/windows/capture_windows.h"
#include "app/windows/region_window.h"
#include "solve/capture.h"
#include "solve/screen_text.h"
#include "solve/verifier.h"

namespace tolm::app::commands {

namespace {

Outcome verify_solution(Inputs& in) {
  solve::VerifyRequest request{.code = in.text("code"),
                               .lang = in.text("lang"),
                               .samples = in.pairs("samples"),
                               .loose = in.flag("loose")};
  // One blocking job: the build and the runs take seconds and must not hold a task thread.
  auto report = TRY(on_blocking_pool(
      in, [request = std::move(request)] { return solve::run_verification(request); }));
  return solve::to_json(report);
}

Outcome region_select(Inputs& in) {
  TRY(open_region_window_from_task(in.app()));
  return json::Json();
}

// The capture and what is made of it run as one blocking job; the job's text is the answer.
// While the desktop asks the user about the capture, the pages hear `screenshot-dialog`, and the
// overlay the capture took away comes back to say so too.
template <class Make>
Outcome from_screen(Inputs& in, Make make) {
  auto region = TRY(in.read_opt_record("region", solve::read_region));
  // A picker that showed a still: what the user selected is what is read.
  if (region)
    if (auto cut = capture_from_still(in.app(), *region)) {
      auto capture = TRY(std::move(*cut));
      auto text = TRY(on_blocking_pool(
          in, [capture = std::move(capture), make = std::move(make)]() -> Result<std::string> {
            return make(capture);
          }));
      return json::Json(std::move(text));
    }
  auto frame = TRY(screen_frame(in.app(), in.stop()));
  auto away = std::make_shared<OwnWindowsAway>(in.app());
  frame.blank = away->shown();
  frame.blank_later = [away] { return away->shown_while_asking(); };
  Application& app = in.app();
  auto text = TRY(on_blocking_pool(
      in, [region, frame, away, &app, make = std::move(make)]() -> Result<std::string> {
        auto capture = TRY(solve::capture_screen_region(region, frame, [&app, &away](bool asking) {
          send_event(app.events(), solve::kScreenshotDialog, json::Json(asking));
          away->desktop_asking(asking);
        }));
        away->picture_taken();
        return make(capture);
      }));
  return json::Json(std::move(text));
}

Result<std::string> read_text(const solve::ScreenCapture& capture) {
  return solve::recognize_text(capture, solve::ocr_languages());
}

// The text of the screen, or of a picture an earlier `solve_screen_png` gave: a solve that
// tried the picture first reads the same screen, and the desktop is asked once.
Outcome solve_screen(Inputs& in) {
  auto image = in.opt_text("image");
  if (!image) return from_screen(in, read_text);
  auto text = TRY(on_blocking_pool(in, [png = std::move(*image)]() -> Result<std::string> {
    auto bytes = solve::from_base64(png);
    if (!bytes) return fail("ocr: the image is not base64");
    return read_text(TRY(solve::decode_png(*bytes)));
  }));
  return json::Json(std::move(text));
}

Outcome solve_screen_png(Inputs& in) {
  return from_screen(in, [](const solve::ScreenCapture& capture) -> Result<std::string> {
    return solve::base64(TRY(solve::encode_png(capture)));
  });
}

}  // namespace

std::span<const Command> solve_commands() {
  using enum ArgKind;
  static const Command commands[] = {
      {.name = "region_select", .mode = Mode::Async, .body = region_select},
      {.name = "solve_screen",
       .mode = Mode::Async,
       .args = {{"region", OptRegion}, {"image", OptText}},
       .body = solve_screen},
      {.name = "solve_screen_png",
       .mode = Mode::Async,
       .args = {{"region", OptRegion}},
       .body = solve_screen_png},
      {.name = "verify_solution",
       .mode = Mode::Async,
       .args = {{"code", Text}, {"lang", Text}, {"samples", PairList}, {"loose", Bool}},
       .body = verify_solution},
  };
  return commands;
}

}  // namespace tolm::app::commands

// The overlay around the program's own screen captures and the region picker, on openbox without
// a compositing manager: it is off the screen while a picture is taken, back as soon as it is,
// and what the user asked for meanwhile (hidden by panic-hide, shown by a hotkey) is what holds
// once the capture or the picker ends.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/program_windows.h"

namespace tolm::test::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;

const Json kNull = {{"ok", nullptr}};
const Rgb kRed{0xc8, 0x3c, 0x28};

// The text recognition's language data as the program finds it through TESSDATA_PREFIX, with a
// first language ("de") whose data is a pipe: reading the text waits at its start while the test
// holds it. Let go, the pipe reads empty, that language is skipped and English reads the text.
class TextReadingGate {
 public:
  TextReadingGate()
      : dir_(fs::temp_directory_path() / ("tolm-tessdata-" + std::to_string(::getpid()))) {
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::mkfifo((dir_ / "deu.traineddata").c_str(), 0600);
    for (const auto& version : fs::directory_iterator("/usr/share/tesseract-ocr"))
      if (fs::exists(version.path() / "tessdata/eng.traineddata"))
        fs::create_symlink(version.path() / "tessdata/eng.traineddata", dir_ / "eng.traineddata");
    opener_ = std::jthread([this](std::stop_token stop) {
      const std::string pipe = (dir_ / "deu.traineddata").string();
      while (!stop.stop_requested()) {
        // Opens only while a reader waits on the pipe, and lets it read the end at once.
        if (!held_)
          if (const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK); fd >= 0) ::close(fd);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~TextReadingGate() {
    held_ = false;
    opener_.request_stop();
    opener_.join();
    fs::remove_all(dir_);
  }
  std::vector<std::string> env() const {
    return {"TESSDATA_PREFIX=" + dir_.string(), "LANGUAGE=de:en"};
  }
  bool ready() const { return fs::exists(dir_ / "eng.traineddata"); }
  void hold(bool on) { held_ = on; }

 private:
  fs::path dir_;
  std::atomic<bool> held_{false};
  std::jthread opener_;
};

class CaptureOverlayTest : public ProgramWindows {
 protected:
  void SetUp() override {
    ASSERT_TRUE(gate_.ready()) << "no English language data for the text recognition";
    host_env_ = gate_.env();
    ProgramWindows::SetUp();
    if (HasFatalFailure()) return;
    // The main window on the left, a red block on the right with the overlay over its middle.
    capture("xdotool windowmove " + std::to_string(main_) + " 0 0");
    ASSERT_TRUE(eventually([&] { return geometry(main_).x < 40; }));
    const unsigned long block = x_.open_window("block", 560, 150, 700, 700, 0xc83c28);
    ASSERT_TRUE(eventually([&] { return viewable(block); }));
    ASSERT_NO_FATAL_FAILURE(show_overlay());
    capture("xdotool windowmove " + std::to_string(overlay_) + " 660 300");
    ASSERT_TRUE(eventually([&] { return geometry(overlay_).y == 300; }));
    x_.count_unmaps(overlay_);
    const Rect o = geometry(overlay_);
    region_ = {{"x", o.x}, {"y", o.y}, {"w", o.width}, {"h", o.height}};
  }

  void show_overlay() {
    EXPECT_EQ(call("overlay_show"), kNull);
    ASSERT_TRUE(eventually([&] { return overlay_on_screen(); }));
  }
  bool overlay_on_screen() { return x_.viewable("Tolm Overlay"); }
  // Off the screen and said to be so, also once a moment has passed for a late return.
  bool overlay_stays_away() {
    std::this_thread::sleep_for(500ms);
    return !overlay_on_screen() && !reported_visible("overlay");
  }

  // Starts captures of the overlay's place from the main page, as solves and snaps do; `results`
  // waits for them.
  void start_captures(const std::string& command, int count) {
    unmapped_ = x_.unmaps(overlay_);
    const std::string one =
        "call('" + command + "', {region: " + json::dump_compact(region_) + "})";
    std::string all;
    for (int i = 0; i < count; ++i) all += (i ? ", " : "") + one;
    const Json started =
        control_->js("main", std::string(kCall) + "window.__shots = [" + all + "]; return true;");
    ASSERT_EQ(started["ok"], true) << started;
  }
  Json results() {
    return control_->js("main", "return await Promise.all(window.__shots);", 60s)
        .value("ok", Json());
  }
  bool done() {
    return control_
               ->js("main",
                    "let done = false; Promise.all(window.__shots).then(() => { done = true; });\n"
                    "await new Promise((r) => setTimeout(r, 0)); return done;")
               .value("ok", Json(false)) == true;
  }
  // Pixels of a picture of the overlay's place that are not the block's beneath it; -1 for none.
  static int not_red(const Json& result) {
    const Picture p = picture_of(result.value("ok", Json()));
    if (p.width == 0) return -1;
    int off = 0;
    for (int y = 0; y < p.height; ++y)
      for (int x = 0; x < p.width; ++x) off += !near(p.at(x, y), kRed, 2);
    return off;
  }
  // Until the captures started last have taken the overlay off the screen (it may be back
  // already on a busy machine).
  void wait_until_overlay_away() {
    const auto deadline = std::chrono::steady_clock::now() + 45s;
    while (x_.unmaps(overlay_) == unmapped_) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the capture left the overlay up";
      std::this_thread::sleep_for(1ms);
    }
  }

  TextReadingGate gate_;
  Json region_;
  int unmapped_ = 0;
};

// Hidden by panic-hide, before the picker or while it is up, the overlay stays hidden when the
// picker ends, by Escape or by a selection. (The picker's end showed again the overlay it had
// taken away, though panic-hide had hidden everything meanwhile.)
TEST_F(CaptureOverlayTest, AnOverlayHiddenByPanicHideStaysHiddenWhenThePickerEnds) {
  struct Case {
    const char* name;
    bool hide_while_picking;
    bool select;
  };
  for (const Case& c : {Case{"hidden before, Escape", false, false},
                        Case{"hidden before, a selection", false, true},
                        Case{"hidden while picking, picker again, Escape", true, false},
                        Case{"hidden while picking, picker again, a selection", true, true}}) {
    SCOPED_TRACE(c.name);
    if (!c.hide_while_picking) {
      x_.press({"Control_L", "Shift_L", "h"});
      ASSERT_TRUE(eventually([&] { return !overlay_on_screen() && !viewable(main_); }));
    }
    x_.press({"Control_L", "Shift_L", "r"});
    ASSERT_NE(shown_picker(), 0u);
    if (c.hide_while_picking) {
      ASSERT_FALSE(overlay_on_screen());
      x_.press({"Control_L", "Shift_L", "h"});
      const unsigned long hidden = xid("region");
      ASSERT_TRUE(eventually([&] { return !is_viewable(std::to_string(hidden)); }));
      // The user picks again: the hidden picker is made anew.
      x_.press({"Control_L", "Shift_L", "r"});
      ASSERT_TRUE(eventually([&] { return xid("region") != hidden; }));
      ASSERT_NE(shown_picker(), 0u);
    }
    if (c.select)
      EXPECT_TRUE(select(100, 100, 400, 300).is_object());
    else
      capture("xdotool key Escape");
    ASSERT_TRUE(eventually([&] { return xid("region") == 0; }));
    EXPECT_TRUE(overlay_stays_away());

    // As it was, for the next round.
    x_.press({"Control_L", "Shift_L", "h"});
    ASSERT_TRUE(eventually([&] { return viewable(main_); }));
    ASSERT_NO_FATAL_FAILURE(show_overlay());
  }
}

// An action that shows the overlay while a capture takes its picture leaves it out of the
// picture, and has it shown once the picture is taken. (It was shown at once, into the picture.)
TEST_F(CaptureOverlayTest, AnActionThatShowsTheOverlayDuringACaptureShowsItAfterThePicture) {
  struct Case {
    const char* name;
    std::vector<std::string> keys;  // none: the page's own command
  };
  for (const Case& c : {Case{"answer-latest", {"Control_L", "Shift_L", "space"}},
                        Case{"overlay-chat", {"Control_L", "Alt_L", "k"}},
                        Case{"overlay-toggle", {"Control_L", "Shift_L", "o"}},
                        Case{"overlay_show from the page", {}}}) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(start_captures("solve_screen_png", 1));
    ASSERT_NO_FATAL_FAILURE(wait_until_overlay_away());
    if (c.keys.empty())
      EXPECT_EQ(call("overlay_show"), kNull);
    else
      x_.press(c.keys);
    const Json shots = results();
    ASSERT_TRUE(shots.is_array() && shots.size() == 1) << shots;
    EXPECT_EQ(not_red(shots[0]), 0) << "pixels of the overlay in the picture";
    EXPECT_TRUE(eventually([&] { return overlay_on_screen() && reported_visible("overlay"); }));
    // The typed question's box, opened by the chat action, closes again.
    if (c.name == std::string("overlay-chat")) capture("xdotool key Escape");
  }
}

// Two captures at once, as when solve-screen is pressed twice or a snap is taken during a solve:
// neither picture holds the overlay, and it comes back when the last has its picture, only when
// it was shown before the first. The second press of solve-screen shows the overlay (its native
// step) before the page takes its picture. (The second capture took the overlay for away already
// and took its picture with the overlay the press had brought back.)
TEST_F(CaptureOverlayTest, TwoCapturesAtOnceKeepTheOverlayAwayUntilTheLastHasItsPicture) {
  struct Case {
    const char* name;
    bool shown;
    bool pressed_again;
  };
  for (const Case& c :
       {Case{"together, shown before", true, false}, Case{"together, hidden before", false, false},
        Case{"pressed again during the first", true, true}}) {
    SCOPED_TRACE(c.name);
    if (!c.shown) {
      EXPECT_EQ(call("overlay_toggle"), kNull);
      ASSERT_TRUE(eventually([&] { return !overlay_on_screen(); }));
    }
    Json shots;
    if (c.pressed_again) {
      ASSERT_NO_FATAL_FAILURE(start_captures("solve_screen_png", 1));
      ASSERT_NO_FATAL_FAILURE(wait_until_overlay_away());
      // Its native step: the overlay shown, as answer-latest shows it.
      x_.press({"Control_L", "Shift_L", "space"});
      const Json first = control_->js("main", "window.__first = window.__shots; return true;");
      ASSERT_EQ(first["ok"], true) << first;
      ASSERT_NO_FATAL_FAILURE(start_captures("solve_screen_png", 1));
      shots =
          control_
              ->js("main", "return await Promise.all([...window.__first, ...window.__shots]);", 60s)
              .value("ok", Json());
    } else {
      ASSERT_NO_FATAL_FAILURE(start_captures("solve_screen_png", 2));
      shots = results();
    }
    ASSERT_TRUE(shots.is_array() && shots.size() == 2) << shots;
    EXPECT_EQ(not_red(shots[0]), 0) << "pixels of the overlay in the first picture";
    EXPECT_EQ(not_red(shots[1]), 0) << "pixels of the overlay in the second picture";
    if (c.shown) {
      EXPECT_TRUE(eventually([&] { return overlay_on_screen(); }));
    } else {
      EXPECT_TRUE(overlay_stays_away());
    }
    if (!c.shown) {
      ASSERT_NO_FATAL_FAILURE(show_overlay());
    }
  }
}

// A capture whose text is read brings the overlay back once it has the picture, while the text
// recognition still reads it. (The overlay stayed away until the text was read, seconds later.)
TEST_F(CaptureOverlayTest, TheOverlayComesBackOnceThePictureIsTakenWhileItsTextIsRead) {
  gate_.hold(true);
  ASSERT_NO_FATAL_FAILURE(start_captures("solve_screen", 1));
  ASSERT_NO_FATAL_FAILURE(wait_until_overlay_away());
  EXPECT_TRUE(eventually([&] { return overlay_on_screen(); }))
      << "the overlay stayed away while the text was read";
  EXPECT_FALSE(done()) << "the text was read before the test let it";
  gate_.hold(false);
  const Json shots = results();
  ASSERT_TRUE(shots.is_array() && shots.size() == 1) << shots;
  EXPECT_TRUE(shots[0].contains("ok")) << shots[0];
  EXPECT_TRUE(overlay_on_screen());
}

}  // namespace
}  // namespace tolm::test::desktop

// The application's window calls over the real shell, under scripts/with-desktop: once set-up has
// run, it works through a fixed list of steps, each a window call followed by a check of what the X
// server then shows (polled, as the window manager answers in its own time), prints one line per
// step,
// "<step> ok" or "<step> FAILED: <detail>", and ends the process through the shell. Test-only.
#include <fmt/format.h>
#include <gdk/gdkx.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/setup.h"
#include "app/windows/window_ops.h"
#include "shell/app_gtk.h"

namespace {

using tolm::app::Application;
using tolm::app::on_window;
using tolm::shell::Window;

std::string capture(const std::string& command) {
  std::string out;
  FILE* p = ::popen(("timeout 10 " + command + " 2>/dev/null").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

struct Step {
  std::string name;
  std::function<std::string(Application&)> act;  // an error text, or empty
  std::function<bool()> check;                   // polled until true
};

struct Probe {
  tolm::shell::GtkApp* shell = nullptr;
  Application* app = nullptr;
  std::vector<Step> steps;
  std::size_t next = 0;
  int polls = 0;
};

constexpr int kMaxPolls = 400;  // 50 ms apart

std::string xid(Probe* p, std::string_view label) {
  WebKitWebView* view = p->shell->web_view(label);
  if (!view) return "";
  GdkWindow* gw = gtk_widget_get_window(gtk_widget_get_toplevel(GTK_WIDGET(view)));
  return gw ? fmt::format("{:#x}", GDK_WINDOW_XID(gw)) : "";
}

bool viewable(Probe* p, std::string_view label) {
  std::string id = xid(p, label);
  return !id.empty() && contains(capture("xwininfo -id " + id), "Map State: IsViewable");
}

std::string wm_state(Probe* p, std::string_view label) {
  std::string id = xid(p, label);
  return id.empty() ? "" : capture("xprop -id " + id + " _NET_WM_STATE");
}

void next_step(Probe* p);

gboolean poll_step(gpointer data) {
  auto* p = static_cast<Probe*>(data);
  const Step& s = p->steps[p->next];
  if (!s.check()) {
    if (++p->polls < kMaxPolls) return G_SOURCE_CONTINUE;
    std::printf("%s FAILED: not seen on the X server\n", s.name.c_str());
  } else {
    std::printf("%s ok\n", s.name.c_str());
  }
  std::fflush(stdout);
  ++p->next;
  next_step(p);
  return G_SOURCE_REMOVE;
}

void next_step(Probe* p) {
  if (p->next == p->steps.size()) p->shell->quit(0);
  const Step& s = p->steps[p->next];
  p->polls = 0;
  if (std::string error = s.act(*p->app); !error.empty()) {
    std::printf("%s FAILED: %s\n", s.name.c_str(), error.c_str());
    std::fflush(stdout);
    ++p->next;
    next_step(p);
    return;
  }
  g_timeout_add(50, poll_step, p);
}

std::string error_of(const tolm::app::OpResult& r) {
  return r ? "" : r.error().display();
}

std::vector<Step> steps(Probe* p) {
  return {
      {"monitor",
       [](Application& a) -> std::string {
         auto m = a.shell()->primary_monitor();
         if (!m) return "no primary monitor";
         // The desktop script's screen.
         if (*m != tolm::app::Monitor{{0, 0}, {1280, 1024}, 1.0})
           return fmt::format("{}x{}+{}+{} at {}", m->size.width, m->size.height, m->position.x,
                              m->position.y, m->scale);
         return "";
       },
       [] { return true; }},
      {"create",
       [](Application& a) -> std::string {
         auto m = a.shell()->primary_monitor();
         if (!m) return "no primary monitor";
         tolm::web::config::WindowConfig r;
         r.label = "region";
         r.url = "index.html#region";
         r.title = "Select region";
         r.width = int(m->size.width / m->scale);
         r.height = int(m->size.height / m->scale);
         r.x = 0;
         r.y = 0;
         r.decorations = false;
         r.transparent = true;
         r.always_on_top = true;
         r.skip_taskbar = true;
         r.shadow = false;
         auto made = a.shell()->create_window(tolm::shell::window_spec(r));
         return made ? "" : made.error().display();
       },
       [p] {
         std::string id = xid(p, "region");
         if (id.empty() || !viewable(p, "region")) return false;
         std::string info = capture("xwininfo -id " + id);
         return contains(info, "Absolute upper-left X:  0\n") &&
                contains(info, "Absolute upper-left Y:  0\n") && contains(info, "Width: 1280\n") &&
                contains(info, "Height: 1024\n") &&
                contains(wm_state(p, "region"), "_NET_WM_STATE_ABOVE");
       }},
      {"create-again",
       [](Application& a) -> std::string {
         tolm::web::config::WindowConfig r;
         r.label = "region";
         auto again = a.shell()->create_window(tolm::shell::window_spec(r));
         return again ? "a second region window was made" : "";
       },
       [] { return true; }},
      {"keep-above-and-skip-taskbar",
       [](Application& a) -> std::string {
         auto above = on_window(a, "main", [](Window& w) { return w.set_always_on_top(true); });
         if (auto e = error_of(above); !e.empty()) return e;
         return error_of(on_window(a, "main", [](Window& w) { return w.set_skip_taskbar(true); }));
       },
       [p] {
         std::string state = wm_state(p, "main");
         return contains(state, "_NET_WM_STATE_ABOVE") &&
                contains(state, "_NET_WM_STATE_SKIP_TASKBAR");
       }},
      {"hide",
       [](Application& a) -> std::string {
         auto r = error_of(on_window(a, "main", [](Window& w) { return w.hide(); }));
         if (!r.empty()) return r;
         return tolm::app::window_visible(a, "main") == false ? "" : "still visible";
       },
       [p] { return !viewable(p, "main"); }},
      {"show",
       [](Application& a) -> std::string {
         auto r = error_of(on_window(a, "main", [](Window& w) { return w.show(); }));
         if (!r.empty()) return r;
         return tolm::app::window_visible(a, "main") == true ? "" : "not visible";
       },
       [p] { return viewable(p, "main"); }},
      {"labels",
       [](Application& a) -> std::string {
         auto labels = a.shell()->window_labels();
         return labels == std::vector<std::string>{"main", "overlay", "region"}
                    ? ""
                    : fmt::format("{} windows", labels.size());
       },
       [] { return true; }},
  };
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  auto* application = new tolm::app::Application();
  auto* probe = new Probe();
  tolm::shell::ShellOptions options;
  options.args = {argv[0]};
  options.web_extensions_dir = TOLM_WEB_EXTENSIONS_DIR;
  options.setup = [application,
                   probe](tolm::shell::App& app) -> tolm::Result<tolm::shell::InvokeHandler> {
    application->bind(app);
    probe->shell = static_cast<tolm::shell::GtkApp*>(&app);
    probe->app = application;
    probe->steps = steps(probe);
    next_step(probe);
    return tolm::shell::InvokeHandler();
  };
  return tolm::shell::run(std::move(options));
}

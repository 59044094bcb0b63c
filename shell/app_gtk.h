#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "shell/app.h"
#include "shell/event_outbox.h"
#include "shell/hotkeys_x11.h"
#include "shell/page_bridge.h"
#include "shell/shortcuts_portal.h"
#include "shell/single_instance.h"
#include "shell/window_gtk.h"

// The GTK/WebKit application behind `App`. Internal to the shell (and its test host).
namespace tolm::shell {

class GtkApp : public App {
 public:
  // Web data lives under `app_data` when `persistent`, else in memory.
  GtkApp(ShellOptions options, std::filesystem::path app_data,
         std::unique_ptr<SingleInstance> instance, std::filesystem::path executable,
         bool persistent);
  ~GtkApp() override;

  Window* window(std::string_view label) override;
  std::vector<std::string> window_labels() const override;
  Result<Window*> create_window(const WindowSpec& spec) override;
  std::optional<Monitor> primary_monitor() const override;
  // Every monitor of the display, in the desktop's physical pixels.
  std::vector<Monitor> monitors() const;
  bool composited() const override;
  OpResult add_tray(TraySpec spec) override;
  bool tray_shown() const override;
  void read_clipboard_text(ClipboardDone done) override;
  OpResult grab_hotkey(std::uint8_t modifiers, std::uint32_t keysym,
                       HotkeyHandler handler) override;
  OpResult ungrab_hotkeys() override;
  void on_keyboard_change(std::function<void()> fn) override;
  std::uint32_t layout_keysym(unsigned keycode) override;
  Result<std::unique_ptr<KeyReader>> open_key_reader() override;
  bool desktop_shortcuts() override;
  void bind_desktop_shortcuts(std::vector<DesktopShortcut> shortcuts, DesktopShortcutsBound bound,
                              DesktopShortcutKey key) override;
  void emit(std::string_view event, const json::Json& payload) override;
  void emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
  void post_to_main(std::move_only_function<void()> fn) override;
  [[noreturn]] void quit(int code) override;
  [[noreturn]] void restart() override;
  const std::filesystem::path& app_data_dir() const override { return app_data_; }

  // Creates the configured windows, all unmapped; then `run_setup` runs the set-up hook and
  // takes the handler it hands over, and then `show_configured_windows` maps those configured
  // visible.
  Result<> create_configured_windows();
  Result<> run_setup();
  void show_configured_windows();
  void handle_second_instance(const Handover& h);
  // The updater service, or nullptr when no endpoint is configured.
  updater::Service* updater() { return updater_.get(); }

  WebKitWebView* web_view(std::string_view label);

 private:
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer);
  static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                   WebKitPolicyDecisionType type, gpointer self);
  // A page call that passed the key check: to a plug-in or to the program's handler.
  void route(InvokeCall& call);
  [[noreturn]] void exec_self();
  void run_before_exit();

  ShellOptions options_;
  InvokeRoute invoke_;
  std::filesystem::path app_data_;
  std::filesystem::path executable_;  // what a restart executes
  std::unique_ptr<SingleInstance> instance_;
  X11Hotkeys hotkeys_;
  // Made on the first look, in a Wayland session whose portal offers global shortcuts.
  std::optional<std::unique_ptr<PortalShortcuts>> portal_shortcuts_;
  WebKitWebsiteDataManager* data_manager_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  std::map<std::string, std::unique_ptr<GtkShellWindow>, std::less<>> windows_;
  // Windows whose pages draw in a web process of their own.
  std::set<std::string, std::less<>> own_process_;
  // Configured windows to map once set-up has run, each with whether it takes the focus.
  std::vector<std::pair<std::string, bool>> to_show_;
  EventOutboxes outboxes_;
  PageBridge bridge_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> before_exit_ran_{false};
  std::unique_ptr<updater::Service> updater_;
};

}  // namespace tolm::shell

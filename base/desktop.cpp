/*
 * Reads environment variables to classify the desktop session and builds names for desktop portal
 * requests. Each check takes a getenv-like function so it can be run against a given environment;
 * the forms without arguments pass std::getenv.
 */
#include "base/desktop.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <random>
#include <string_view>

namespace tolm::desktop {

bool wayland_session(const char* (*getenv)(const char*)) {
  const char* display = getenv("WAYLAND_DISPLAY");
  const char* type = getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::string_view(type) == "wayland");
}

bool wayland_session() {
  return wayland_session([](const char* name) -> const char* { return std::getenv(name); });
}

bool click_through_refused(const char* (*getenv)(const char*)) {
  if (!wayland_session(getenv)) return false;
  const char* names = getenv("XDG_CURRENT_DESKTOP");
  std::string_view list = names ? names : "";
  // The list is split at colons and each entry is matched exactly, so "ubuntu:GNOME" matches
  // GNOME.
  while (!list.empty()) {
    const auto colon = list.find(':');
    const std::string_view name = list.substr(0, colon);
    if (name == "GNOME" || name == "sway") return true;
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  return false;
}

bool click_through_refused() {
  return click_through_refused([](const char* name) -> const char* { return std::getenv(name); });
}

std::string portal_token() {
  // The seed is drawn once per process and the atomic counter grows with each call, giving tokens
  // like "tolm_1a2b3c4d_0", then "tolm_1a2b3c4d_1".
  static const unsigned seed = std::random_device{}();
  static std::atomic<unsigned> counter{0};
  return fmt::format("tolm_{:08x}_{}", seed, counter.fetch_add(1));
}

std::string portal_object_path(std::string_view unique_name, std::string_view kind,
                               std::string_view token) {
  // ":1.42" becomes "1_42".
  std::string sender(unique_name.starts_with(':') ? unique_name.substr(1) : unique_name);
  for (char& c : sender)
    if (c == '.') c = '_';
  return fmt::format("/org/freedesktop/portal/desktop/{}/{}/{}", kind, sender, token);
}

}  // namespace tolm::desktop

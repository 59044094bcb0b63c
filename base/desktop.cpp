#include "base/desktop.h"

#include <cstdlib>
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

}  // namespace tolm::desktop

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

}  // namespace tolm::desktop

#include "solve/capture.h"

#include <algorithm>

namespace tolm::solve {

namespace {

json::Read<std::int32_t> read_field(const json::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(json::missing_field(key));
  return json::read_i32(*it);
}

}  // namespace

json::Read<Region> read_region(const json::Json& value) {
  std::int32_t v[4];
  if (value.is_array()) {
    if (value.size() != 4) return std::unexpected(json::invalid_length(value.size(), "4 elements"));
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = json::read_i32(value[i]);
      if (!n) return std::unexpected(std::move(n.error()));
      v[i] = *n;
    }
  } else if (value.is_object()) {
    constexpr std::string_view kKeys[] = {"x", "y", "w", "h"};
    for (std::size_t i = 0; i < 4; ++i) {
      auto n = read_field(value, kKeys[i]);
      if (!n) return std::unexpected(std::move(n.error()));
      v[i] = *n;
    }
  } else {
    return std::unexpected(json::invalid_type(value, "struct Region"));
  }
  return Region{v[0], v[1], v[2], v[3]};
}

std::expected<ScreenRect, std::string> clamp_region(const std::optional<Region>& region,
                                                    const ScreenFrame& frame) {
  const ScreenRect& s = frame.screen;
  const std::int64_t right = s.x + s.width;
  const std::int64_t bottom = s.y + s.height;
  ScreenRect want = s;
  if (region) want = {frame.origin_x + region->x, frame.origin_y + region->y, region->w, region->h};
  // Signed throughout: a zero or negative size, or an origin past the far edge, ends up small.
  const std::int64_t x0 = std::clamp(want.x, s.x, std::max(s.x, right));
  const std::int64_t y0 = std::clamp(want.y, s.y, std::max(s.y, bottom));
  const std::int64_t cw = std::min(right - x0, want.width);
  const std::int64_t ch = std::min(bottom - y0, want.height);
  if (cw < kMinCaptureSide || ch < kMinCaptureSide) return std::unexpected(std::string(kTooSmall));
  return ScreenRect{x0, y0, cw, ch};
}

std::vector<std::uint8_t> to_rgb(const ScreenCapture& capture) {
  const std::size_t n = std::size_t(capture.width) * capture.height;
  std::vector<std::uint8_t> rgb(n * 3);
  const std::uint8_t* in = capture.pixels.data();
  std::uint8_t* out = rgb.data();
  for (std::size_t i = 0; i < n; ++i, in += 4, out += 3) {
    out[0] = in[2];
    out[1] = in[1];
    out[2] = in[0];
  }
  return rgb;
}

}  // namespace tolm::solve

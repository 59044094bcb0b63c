/*
 * Works out which screen rectangles an X11 window actually shows under sway. get_tree connects to
 * the socket named by SWAYSOCK, sends one GET_TREE request and reads the reply, with connect, send
 * and receive all bound to a single deadline. sway_shown_parts parses that reply and hands it to
 * sway_parts_in_tree. parts_in walks down to the workspace holding the window, and stacked orders
 * that workspace's views bottom first. Every visible view above the window is then cut from the
 * window's rectangle with a cairo region.
 */
#include "shell/sway_tree.h"

#include <cairo.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace tolm::shell {

namespace {

using json::Json;
using Clock = std::chrono::steady_clock;

// A window as sway stacks it on its workspace.
struct View {
  // Points into the parsed tree, so a View must not outlive the Json it was taken from.
  const Json* node = nullptr;
  bool visible = false;
  bool fullscreen = false;
  cairo_rectangle_int_t rect{};
};

// True only for a present boolean true; a missing key or a number such as 1 counts as false.
bool flag(const Json& node, std::string_view key) {
  auto it = node.find(key);
  return it != node.end() && it->is_boolean() && it->get<bool>();
}

// All four fields must be integers, or the whole rectangle is dropped: {"x":0,"y":0,"width":800}
// yields nothing.
std::optional<cairo_rectangle_int_t> rect_of(const Json& node) {
  auto it = node.find("rect");
  if (it == node.end() || !it->is_object()) return std::nullopt;
  int v[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto f = it->find(keys[i]);
    if (f == it->end() || !f->is_number_integer()) return std::nullopt;
    v[i] = f->get<int>();
  }
  return cairo_rectangle_int_t{v[0], v[1], v[2], v[3]};
}

// The views below `node`, in the order sway draws them; only views carry a pid.
void views_below(const Json& node, std::vector<View>& out) {
  // A node with a pid is taken as a view and its children are not searched. A view without a
  // usable rect is skipped, so it neither shows nor covers anything.
  if (node.contains("pid")) {
    auto rect = rect_of(node);
    if (!rect) return;
    auto mode = node.find("fullscreen_mode");
    // Any nonzero integer fullscreen_mode counts as full screen.
    out.push_back({&node, flag(node, "visible"),
                   mode != node.end() && mode->is_number_integer() && mode->get<int>() != 0,
                   *rect});
    return;
  }
  auto children = node.find("nodes");
  if (children != node.end() && children->is_array())
    for (const Json& child : *children) views_below(child, out);
}

// A workspace's views bottom first: the tiled ones, then the floating ones in their order (the
// last raised is the last), then a full-screen one over them all.
std::vector<View> stacked(const Json& workspace) {
  std::vector<View> views;
  // This recursion follows only "nodes", so every floating view lands after all tiled ones.
  views_below(workspace, views);
  auto floating = workspace.find("floating_nodes");
  if (floating != workspace.end() && floating->is_array())
    for (const Json& child : *floating) views_below(child, views);
  // Full-screen views move to the end and keep their relative order: [A full-screen, B, C] becomes
  // [B, C, A], so A covers everything.
  std::stable_partition(views.begin(), views.end(), [](const View& v) { return !v.fullscreen; });
  return views;
}

bool is_window(const Json& node, unsigned long xid) {
  auto it = node.find("window");
  // A node whose "window" is missing or not an unsigned number never matches.
  return it != node.end() && it->is_number_unsigned() && it->get<unsigned long>() == xid;
}

// Finds the workspace that holds the window; nothing when none does.
std::optional<std::vector<Window::Part>> parts_in(const Json& node, unsigned long xid) {
  auto type = node.find("type");
  // The first workspace reached settles its own subtree: it yields either the window's parts or
  // nothing, and nothing lets the caller try the next sibling.
  if (type != node.end() && type->is_string() && type->get<std::string>() == "workspace") {
    const std::vector<View> views = stacked(node);
    for (std::size_t i = 0; i < views.size(); ++i) {
      if (!is_window(*views[i].node, xid)) continue;
      std::vector<Window::Part> parts;
      // A hidden view gives an empty list rather than nothing, which still ends the search.
      if (!views[i].visible) return parts;
      cairo_region_t* shown = cairo_region_create_rectangle(&views[i].rect);
      // Only views later in the stack, which are above the window, are cut away. Example: a window
      // at 0,0 800x600 under a visible 200x200 float at 100,100 leaves four bands: 0..100 at full
      // width, the two sides beside the float, and 300..600 at full width.
      for (std::size_t j = i + 1; j < views.size(); ++j)
        if (views[j].visible) cairo_region_subtract_rectangle(shown, &views[j].rect);
      for (int k = 0; k < cairo_region_num_rectangles(shown); ++k) {
        cairo_rectangle_int_t r{};
        cairo_region_get_rectangle(shown, k, &r);
        parts.push_back({{r.x, r.y}, {r.width, r.height}});
      }
      // The rectangles have already been copied into parts, so the region can go.
      cairo_region_destroy(shown);
      return parts;
    }
    return std::nullopt;
  }
  for (const char* key : {"nodes", "floating_nodes"}) {
    auto children = node.find(key);
    if (children == node.end() || !children->is_array()) continue;
    for (const Json& child : *children)
      if (auto found = parts_in(child, xid)) return found;
  }
  return std::nullopt;
}

// sway's IPC: "i3-ipc", the payload's length and the message type, in the host's byte order.
constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
// 6 magic bytes plus a 4-byte length and a 4-byte type: 14 bytes.
constexpr std::size_t kHeader = kMagic.size() + 8;
// A tree is a few kilobytes a window; far more is no answer of sway's.
constexpr std::uint32_t kMaxReply = 16u << 20;

// Owns the descriptor, so get_tree closes it on every early return.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// Waits for `events` on `fd` until `deadline`.
bool ready(int fd, short events, Clock::time_point deadline) {
  while (true) {
    // The remaining time is recomputed on each pass so that EINTR retries do not stretch the
    // deadline. Less than 1 ms left rounds down to 0 and counts as timed out.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, int(left));
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

bool send_all(int fd, std::string_view bytes, Clock::time_point deadline) {
  while (!bytes.empty()) {
    if (!ready(fd, POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL makes a peer that has closed produce an error here instead of a SIGPIPE.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(std::size_t(n));
  }
  return true;
}

bool read_exact(int fd, char* out, std::size_t size, Clock::time_point deadline) {
  while (size > 0) {
    if (!ready(fd, POLLIN, deadline)) return false;
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // A return of 0 means sway closed the connection before all the bytes arrived.
    if (n <= 0) return false;
    out += n;
    size -= std::size_t(n);
  }
  return true;
}

std::optional<std::string> get_tree(std::chrono::milliseconds limit) {
  const char* path = std::getenv("SWAYSOCK");
  if (!path || !*path) return std::nullopt;
  sockaddr_un addr{};
  // The path must fit together with its terminating NUL, so a length equal to sun_path's size is
  // refused.
  if (std::strlen(path) >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path);
  // Non-blocking, so every wait goes through poll against the deadline.
  Socket s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s.fd() < 0) return std::nullopt;
  const auto deadline = Clock::now() + limit;
  if (::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A non-blocking connect may still be pending. It has finished once the socket is writable,
    // and SO_ERROR then tells whether it succeeded.
    if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
    int error = 0;
    socklen_t len = sizeof error;
    if (!ready(s.fd(), POLLOUT, deadline) ||
        ::getsockopt(s.fd(), SOL_SOCKET, SO_ERROR, &error, &len) != 0 || error != 0)
      return std::nullopt;
  }
  std::string ask(kMagic);
  // Payload length 0 and the request type, in native byte order, as sway expects.
  const std::uint32_t head[2] = {0, kGetTree};
  ask.append(reinterpret_cast<const char*>(head), sizeof head);
  if (!send_all(s.fd(), ask, deadline)) return std::nullopt;
  char header[kHeader];
  if (!read_exact(s.fd(), header, kHeader, deadline) ||
      std::string_view(header, kMagic.size()) != kMagic)
    return std::nullopt;
  std::uint32_t size = 0, type = 0;
  std::memcpy(&size, header + kMagic.size(), 4);
  std::memcpy(&type, header + kMagic.size() + 4, 4);
  // The reply must answer this request, and the size is checked before any buffer is allocated.
  if (type != kGetTree || size > kMaxReply) return std::nullopt;
  std::string reply(size, '\0');
  if (!read_exact(s.fd(), reply.data(), size, deadline)) return std::nullopt;
  return reply;
}

}  // namespace

std::vector<Window::Part> sway_parts_in_tree(const json::Json& tree, unsigned long xid) {
  // Both "not on any workspace" and "hidden" come out as an empty list.
  return parts_in(tree, xid).value_or(std::vector<Window::Part>{});
}

std::optional<std::vector<Window::Part>> sway_shown_parts(unsigned long xid,
                                                          std::chrono::milliseconds limit) {
  auto text = get_tree(limit);
  if (!text) return std::nullopt;
  auto tree = json::parse_strict(*text);
  // A reply that fails strict parsing or is not a JSON object counts as no answer.
  if (!tree || !tree->is_object()) return std::nullopt;
  return sway_parts_in_tree(*tree, xid);
}

}  // namespace tolm::shell

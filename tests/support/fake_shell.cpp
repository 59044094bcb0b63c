#include "tests/support/fake_shell.h"

#include <fmt/format.h>

namespace tolm::test {

shell::OpResult FakeShellWindow::op(std::string entry) {
  calls_.push_back(entry);
  for (const auto& [name, error] : failures_)
    if (entry.starts_with(name)) return std::unexpected(error);
  return {};
}

shell::OpResult FakeShellWindow::op(std::string_view name, bool on) {
  return op(fmt::format("{} {}", name, on));
}

shell::OpResult FakeShellWindow::show() {
  auto r = op("show");
  if (r) visible_ = true;
  return r;
}

shell::OpResult FakeShellWindow::hide() {
  auto r = op("hide");
  if (r) visible_ = false;
  return r;
}

bool FakeShellWindow::fire(shell::WindowEventKind kind) {
  bool prevent = false;
  shell::WindowEvent e{
      kind, {}, {}, kind == shell::WindowEventKind::CloseRequested ? &prevent : nullptr};
  auto handlers = handlers_;
  for (auto& h : handlers) h(e);
  return prevent;
}

FakeShellWindow& FakeShell::add(std::string label, bool visible) {
  auto w = std::make_unique<FakeShellWindow>(label, visible);
  auto& ref = *w;
  windows_[std::move(label)] = std::move(w);
  return ref;
}

FakeShellWindow* FakeShell::fake(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<std::string> FakeShell::window_labels() const {
  std::vector<std::string> out;
  for (const auto& [label, _] : windows_) out.push_back(label);
  return out;
}

std::expected<shell::Window*, std::string> FakeShell::create_window(const shell::WindowSpec& spec) {
  if (windows_.contains(spec.label))
    return std::unexpected(fmt::format("a window labelled {} already exists", spec.label));
  created.push_back(spec);
  return &add(spec.label, spec.visible);
}

}  // namespace tolm::test

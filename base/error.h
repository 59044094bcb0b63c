#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <optional>
#include <string>
#include <utility>

namespace tolm {

// The error value shared by every subsystem. Its display text is its only outward form: what
// the page receives and what log lines embed.
class AppError {
 public:
  // Decides the prefix of the display text.
  enum class Kind { Provider, Stt, Context, InvalidInput, NotFound, Message };

  AppError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static AppError provider(std::string m) { return {Kind::Provider, std::move(m)}; }
  static AppError stt(std::string m) { return {Kind::Stt, std::move(m)}; }
  static AppError context(std::string m) { return {Kind::Context, std::move(m)}; }
  static AppError invalid_input(std::string m) { return {Kind::InvalidInput, std::move(m)}; }
  static AppError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static AppError message(std::string m) { return {Kind::Message, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return message_; }
  std::string display() const;

  // The HTTP status behind a provider failure, kept as a number for callers that branch on it.
  std::optional<std::uint16_t> http_status() const { return http_status_; }
  AppError& with_http_status(std::uint16_t status) {
    http_status_ = status;
    return *this;
  }

  friend bool operator==(const AppError&, const AppError&) = default;

 private:
  Kind kind_;
  std::string message_;
  std::optional<std::uint16_t> http_status_;
};

// Writes the display text, as test failures and log streams show it.
std::ostream& operator<<(std::ostream& out, const AppError& error);

template <class T = void>
using Result = std::expected<T, AppError>;

// A failure shown as the text alone.
inline std::unexpected<AppError> fail(std::string message) {
  return std::unexpected(AppError::message(std::move(message)));
}

}  // namespace tolm

// Formats as the display text, the form log lines embed.
template <>
struct fmt::formatter<tolm::AppError> : fmt::formatter<std::string> {
  auto format(const tolm::AppError& e, format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.display(), ctx);
  }
};

// Yields the value of an expected, or returns its error from the enclosing function. A named
// expected is copied from, a temporary moved from.
// A GNU statement expression: the one form that can both return and yield a value.
#define TRY(...)                                                                                  \
  ({                                                                                              \
    auto&& tolm_try_ = (__VA_ARGS__);                                                             \
    if (!tolm_try_) return std::unexpected(std::forward<decltype(tolm_try_)>(tolm_try_).error()); \
    *std::forward<decltype(tolm_try_)>(tolm_try_);                                                \
  })

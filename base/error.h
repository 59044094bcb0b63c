#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tolm {

// The error value shared by every subsystem. Its display text is its only outward form: what
// the page receives and what log lines embed.
class AppError {
 public:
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

}  // namespace tolm

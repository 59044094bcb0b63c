/*
 * Renders an AppError as text: a prefix chosen by its kind followed by the message, with the
 * Message kind shown bare; the stream operator writes that same text.
 */
#include "base/error.h"

#include <ostream>

namespace tolm {

std::string AppError::display() const {
  switch (kind_) {
    case Kind::Provider:
      return "provider error: " + message_;
    case Kind::Stt:
      return "stt error: " + message_;
    case Kind::Context:
      return "context error: " + message_;
    case Kind::InvalidInput:
      return "invalid input: " + message_;
    case Kind::NotFound:
      return "not found: " + message_;
    case Kind::Message:
      return message_;
  }
  return message_;
}

std::ostream& operator<<(std::ostream& out, const AppError& error) {
  return out << error.display();
}

}  // namespace tolm

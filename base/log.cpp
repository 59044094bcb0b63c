/*
 * Builds the whole line in one buffer and hands it to standard error through raw write calls.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace tolm::log {

void line(std::string_view prefix, std::string_view message) {
  std::string out;
  out.reserve(prefix.size() + message.size() + 1);
  out.append(prefix).append(message).push_back('\n');
  const char* p = out.data();
  std::size_t left = out.size();
  // A partial write advances the cursor and EINTR retries; any other error drops the rest
  // silently.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace tolm::log

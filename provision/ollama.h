#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/event_sink.h"

// The local model server: pulling a model into it with progress events, and starting it at
// program start when it is not running.
namespace tolm::provision {

// Where the server listens when started with its defaults.
inline constexpr std::string_view kOllamaLoopbackRoot = "http://localhost:11434";
// The server's download page, opened in the user's browser.
inline constexpr std::string_view kOllamaDownloadPage = "https://ollama.com/download";

// A progress line is a small JSON object; a longer line is no progress line and is skipped.
inline constexpr std::size_t kPullLineMaxBytes = 64 << 10;

// The body of a pull as it arrives: cut into lines at line feeds, each JSON object relayed as a
// "setup-progress" event with task "ollama" once its whole percentage changes. Holds at most one
// unfinished line, of at most `kPullLineMaxBytes`.
class PullStream {
 public:
  PullStream(EventSink& events, std::string_view model);

  // An error when a line carries the server's error text: the pull has failed.
  Result<void> push(std::string_view piece);

 private:
  Result<void> line(std::string_view text);

  EventSink& events_;
  std::string model_;
  std::uint8_t last_pct_ = 0;
  std::string pending_;  // the unfinished line
  bool overlong_ = false;
};

// Asks the server behind `base_url` (see `ollama_root`) to pull `model`, relaying its progress
// lines as "setup-progress" events with task "ollama" until its stream ends.
Result<void> ollama_pull(EventSink& events, std::string_view base_url, std::string_view model,
                         std::stop_token stop = {});

// True when the server at `root` answers its model list with a success status within `limit`.
bool probe_ollama(std::string_view root, std::chrono::milliseconds limit,
                  std::stop_token stop = {});

struct AutostartOptions {
  std::string root;
  std::string program = "ollama";
  std::string search_path;  // where a bare `program` is looked up
  int probes = 30;
  std::chrono::milliseconds pause{500};
  std::chrono::milliseconds probe_limit{2000};
};

// The program's own: the loopback root and the process's PATH.
AutostartOptions autostart_options();

// The server that was down answers now, to every window.
inline constexpr EventSpec kOllamaReady{"ollama-ready", Payload::Empty, Reach::All};

// When the server is down, starts "`program` serve" detached and waits for it to answer, then
// sends "ollama-ready" once. Reports nothing else but lines on standard error.
void ollama_autostart(EventSink& events, const AutostartOptions& options,
                      std::stop_token stop = {});

}  // namespace tolm::provision

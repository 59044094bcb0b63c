// The local model server's pull stream. Beyond crashes: the events and the outcome must not
// depend on how the network cut the body into pieces.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/event_sink.h"
#include "fuzz/seeds.h"
#include "provision/ollama.h"

namespace {

// Each event becomes its name followed by its compact payload, so two runs compare as plain lists
// of strings; an addressed event is recorded exactly as an unaddressed one.
struct Recorder : tolm::EventSink {
  std::vector<std::string> lines;
  void emit(std::string_view event, const tolm::json::Json& payload) override {
    lines.push_back(std::string(event) + tolm::json::dump_compact(payload));
  }
  void emit_to(std::string_view, std::string_view event, const tolm::json::Json& payload) override {
    emit(event, payload);
  }
};

// A fresh stream per call, so no state carries over between the two cuttings; piece must not be
// zero, or the loop never advances. An empty body pushes nothing and records no events.
std::vector<std::string> pull(std::string_view body, std::size_t piece) {
  Recorder events;
  tolm::provision::PullStream stream(events, "llama3");
  for (std::size_t at = 0; at < body.size(); at += piece) {
    // substr clamps the last piece: a body of 10 bytes with piece 4 is pushed as 4, 4 and 2 bytes.
    if (auto r = stream.push(body.substr(at, piece)); !r) {
      // The first failure is recorded and the remaining pieces are never pushed, so the error line
      // and what came before it must also match between the two cuttings.
      events.lines.push_back("error " + r.error().display());
      break;
    }
  }
  return events.lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // The first run pushes the whole body at once (size + 1 is never zero, even for an empty body);
  // the second uses pieces of 1 to 7 bytes, e.g. 4 bytes for a 10-byte body.
  if (pull(body, body.size() + 1) != pull(body, 1 + size % 7)) std::abort();
  return 0;
}

namespace tolm::fuzz {

// Line endings of both kinds, a line after an error, a number where an error text might be, counts
// past any total, a last line with no newline, and a line longer than kPullLineMaxBytes followed
// by a short one.
std::vector<Seed> seeds() {
  return {
      {"progress.ndjson",
       "{\"status\":\"pulling manifest\"}\n"
       "{\"status\":\"pulling "
       "6a0746a1ec1a\",\"digest\":\"sha256:6a07\",\"total\":1000,\"completed\":0}\n"
       "{\"status\":\"pulling 6a0746a1ec1a\",\"total\":1000,\"completed\":10}\r\n"
       "{\"status\":\"pulling 6a0746a1ec1a\",\"total\":1000,\"completed\":1000}\n"
       "{\"status\":\"verifying sha256 digest\"}\n{\"status\":\"success\"}\n"},
      {"error.ndjson",
       "{\"status\":\"pulling manifest\"}\n{\"error\":\"file does not exist\"}\n"
       "{\"status\":\"never read\"}\n"},
      {"error-number.ndjson", "{\"error\":5,\"status\":\"s\"}\n"},
      {"overflow.ndjson",
       "{\"status\":\"s\",\"total\":3,\"completed\":184467440737095517}\n"
       "{\"status\":\"s\",\"total\":1,\"completed\":-1}\n"},
      {"no-final-newline.ndjson", "{\"status\":\"a\"}\n{\"status\":\"b\"}"},
      {"overlong-line.ndjson", "{\"status\":\"" + std::string(provision::kPullLineMaxBytes, 'x') +
                                   "\"}\n{\"status\":\"after\"}\n"},
      {"not-objects.ndjson",
       "[1]\nnot json\n\n\"text\"\n{\"status\":\"ok\",\"status\":\"twice\"}\n"},
  };
}

}  // namespace tolm::fuzz

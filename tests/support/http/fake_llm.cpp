// tolm_fake_llm: a stand-alone fake model server on 127.0.0.1 for the page's and the desktop's
// end-to-end tests, which point the program at it through a provider plug-in or a base URL.
//
//   tolm_fake_llm --log FILE [--port N]
//
// Prints the port alone on the first line of standard output once it listens, then serves until
// SIGTERM or SIGINT, or until the process that started it ends. Each request is appended to FILE
// as one JSON line: method, path, query, headers (credentials left out), whether an
// Authorization header came and the last four characters of its credential, and the body (JSON
// as a value, a multipart form as its fields, other text as a string).
//
// Routes:
//   POST /v1/chat/completions     OpenAI-compatible; SSE when "stream" is true, else one JSON
//   GET  /v1/models               OpenAI-compatible model list
//   GET  /api/tags                Ollama model list
//   POST /api/pull                Ollama pull progress, NDJSON (one object unless streaming)
//   POST /api/generate            Ollama generate, NDJSON unless "stream" is false; an empty
//                                 prompt only "loads" the model
//   POST /v1/audio/transcriptions multipart form in, {"text": ...} out
//
// The model name ("model" in the JSON body or the form) picks the behaviour:
//   anything else    the fixed answer kDefaultAnswer, one token per write, then [DONE]
//   say:TEXT         TEXT instead of the fixed answer
//   echo             the request's own text: the last user message, the prompt
//   slow / slow-MS   the first token or line (or a whole unstreamed reply) after MS ms (3000)
//   gap-MS           the fixed answer with MS ms between tokens or lines, as a model that takes
//                    its time (a user can stop it half-way)
//   drop / drop-N    a stream's connection closes after N tokens or lines (2), unfinished
//   error-CODE       HTTP CODE with an error body in the route's style (429 adds Retry-After: 7)
//   fail:TEXT        an error inside the stream after the first line: {"error": ...}
//   script:PATH      the answer the JSON file PATH pairs with the request: PATH holds an array of
//                    [text, answer] pairs, and the first pair whose text the last user message
//                    (or the prompt) holds answers; the fixed answer when none does
//   gap-MS:MODEL     MODEL's behaviour with MS ms between tokens or lines
//   slow-MS:MODEL    MODEL's behaviour with its first token or line after MS ms
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/text.h"
#include "tests/support/http/fake_http.h"

namespace tolm::test {
namespace {

using json::Json;
using namespace std::chrono_literals;

constexpr std::string_view kDefaultAnswer = "Hello from the fake model. This is a fixed answer.";
constexpr std::string_view kDefaultTranscript = "hello from the fake transcriber";
constexpr const char* kModel = "fake-model";
constexpr auto kTokenGap = 10ms;
constexpr auto kDefaultSlow = 3000ms;
constexpr std::size_t kDefaultDrop = 2;

struct Behaviour {
  std::optional<std::string> text;    // say:
  std::optional<std::string> script;  // script:
  bool echo = false;
  std::chrono::milliseconds first_delay{0};
  std::chrono::milliseconds gap = kTokenGap;
  std::optional<std::size_t> drop_after;
  std::optional<std::uint16_t> status;
  std::optional<std::string> fail;
};

std::optional<std::uint64_t> number_after(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  name.remove_prefix(prefix.size());
  std::uint64_t n = 0;
  auto r = std::from_chars(name.data(), name.data() + name.size(), n);
  if (name.empty() || r.ec != std::errc() || r.ptr != name.data() + name.size())
    return std::nullopt;
  return n;
}

Behaviour behaviour_of(std::string_view model) {
  if (auto colon = model.find(':'); colon != std::string_view::npos) {
    const std::string_view head = model.substr(0, colon);
    if (auto gap = number_after(head, "gap-")) {
      Behaviour b = behaviour_of(model.substr(colon + 1));
      b.gap = std::chrono::milliseconds(*gap);
      return b;
    }
    if (auto slow = number_after(head, "slow-")) {
      Behaviour b = behaviour_of(model.substr(colon + 1));
      b.first_delay = std::chrono::milliseconds(*slow);
      return b;
    }
  }
  Behaviour b;
  if (model.starts_with("script:")) {
    b.script = std::string(model.substr(7));
  } else if (model.starts_with("say:")) {
    b.text = std::string(model.substr(4));
  } else if (model.starts_with("fail:")) {
    b.fail = std::string(model.substr(5));
  } else if (model == "echo") {
    b.echo = true;
  } else if (model == "slow") {
    b.first_delay = kDefaultSlow;
  } else if (auto ms = number_after(model, "slow-")) {
    b.first_delay = std::chrono::milliseconds(*ms);
  } else if (auto gap = number_after(model, "gap-")) {
    b.gap = std::chrono::milliseconds(*gap);
  } else if (model == "drop") {
    b.drop_after = kDefaultDrop;
  } else if (auto n = number_after(model, "drop-")) {
    b.drop_after = *n;
  } else if (auto code = number_after(model, "error-"); code && *code >= 100 && *code <= 599) {
    b.status = static_cast<std::uint16_t>(*code);
  }
  return b;
}

// One token per word, each with the white space before it.
std::vector<std::string> tokens_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 1; i <= text.size(); ++i) {
    if (i == text.size() || (text[i] == ' ' && text[i - 1] != ' ')) {
      out.emplace_back(text.substr(start, i - start));
      start = i;
    }
  }
  return out;
}

std::string_view path_of(std::string_view target) {
  return target.substr(0, target.find('?'));
}

std::string reason_of(std::uint16_t status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Fake Status";
  }
}

Reply json_reply(std::uint16_t status, const Json& body, HeaderList headers = {}) {
  headers.insert(headers.begin(), {"Content-Type", "application/json"});
  return Reply::text(status, reason_of(status), json::dump_compact(body), std::move(headers));
}

// The error of a route: OpenAI's {"error": {...}} object, or Ollama's {"error": text}.
Reply error_reply(std::uint16_t status, std::string message, bool ollama) {
  Json body = Json::object();
  if (ollama) {
    body["error"] = message;
  } else {
    body["error"] = {{"message", message}, {"type", "fake_error"}, {"code", status}};
  }
  HeaderList headers;
  if (status == 429) headers.push_back({"Retry-After", "7"});
  return json_reply(status, body, std::move(headers));
}

// A streamed reply: one write per line, the first after the behaviour's delay, the rest a
// token's gap apart; cut short where the behaviour drops the connection.
Reply stream_reply(const char* content_type, const std::vector<std::string>& lines,
                   const Behaviour& b) {
  Reply r;
  r.headers.push_back({"Content-Type", content_type});
  r.headers.push_back({"Cache-Control", "no-cache"});
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (b.drop_after && i >= *b.drop_after) {
      r.end = Reply::End::Drop;
      break;
    }
    r.chunks.push_back({lines[i], i == 0 ? b.first_delay : b.gap});
  }
  return r;
}

// A complete reply sent after the behaviour's delay.
Reply delayed(Reply r, const Behaviour& b) {
  r.delay_before_status = b.first_delay;
  return r;
}

std::string now_iso() {
  return "2024-01-01T00:00:00Z";
}

struct Form {
  Json fields = Json::object();  // text fields as strings, files as {filename, content_type, bytes}
};

// The parts of a multipart/form-data body; enough for what our clients send.
Form read_form(std::string_view content_type, std::string_view body) {
  Form form;
  auto at = content_type.find("boundary=");
  if (at == std::string_view::npos) return form;
  std::string_view boundary = content_type.substr(at + 9);
  boundary = boundary.substr(0, boundary.find(';'));
  if (boundary.size() >= 2 && boundary.front() == '"')
    boundary = boundary.substr(1, boundary.size() - 2);
  const std::string delimiter = "--" + std::string(boundary);
  std::size_t pos = body.find(delimiter);
  while (pos != std::string_view::npos) {
    pos += delimiter.size();
    if (body.substr(pos, 2) == "--") break;
    const std::size_t head_start = pos + 2;
    const std::size_t head_end = body.find("\r\n\r\n", head_start);
    if (head_end == std::string_view::npos) break;
    const std::size_t next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string_view::npos) break;
    std::string_view head = body.substr(head_start, head_end - head_start);
    std::string_view content = body.substr(head_end + 4, next - head_end - 4);
    auto param = [&](std::string_view key) -> std::optional<std::string> {
      const std::string needle = std::string(key) + "=\"";
      auto p = head.find(needle);
      if (p == std::string_view::npos) return std::nullopt;
      p += needle.size();
      return std::string(head.substr(p, head.find('"', p) - p));
    };
    auto name = param("name");
    if (name) {
      if (auto filename = param("filename")) {
        std::string type;
        if (auto t = head.find("Content-Type:"); t != std::string_view::npos)
          type = text::trim(head.substr(t + 13, head.find("\r\n", t) - t - 13));
        form.fields[*name] = {
            {"filename", *filename}, {"content_type", type}, {"bytes", content.size()}};
      } else {
        form.fields[*name] = text::from_utf8_lossy(content);
      }
    }
    pos = next + 2;
  }
  return form;
}

bool is_credential(std::string_view name) {
  for (std::string_view c :
       {"authorization", "proxy-authorization", "cookie", "x-api-key", "api-key"})
    if (name == c) return true;
  return false;
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

class FakeLlm {
 public:
  explicit FakeLlm(std::string log_path) : log_(log_path, std::ios::app) {
    if (!log_) throw std::runtime_error("cannot open the log " + log_path);
  }

  Reply answer(const RecordedRequest& req) {
    std::optional<Json> body;
    if (auto parsed = json::parse_strict(req.body)) body = std::move(*parsed);
    Form form;
    const std::string type = req.header("content-type").value_or("");
    if (type.starts_with("multipart/form-data")) form = read_form(type, req.body);
    log(req, body, form);

    const std::string_view path = path_of(req.target);
    const bool post = req.method == "POST";
    if (path == "/v1/models" && req.method == "GET") return models();
    if (path == "/api/tags" && req.method == "GET") return tags();
    if (path == "/v1/audio/transcriptions" && post) return transcription(form);
    const bool ollama = path.starts_with("/api/");
    const bool known =
        path == "/v1/chat/completions" || path == "/api/pull" || path == "/api/generate";
    if (!known) return error_reply(404, "no route for " + std::string(path), ollama);
    if (!post) return error_reply(405, "use POST", ollama);
    if (!body || !body->is_object())
      return error_reply(400, "the body is not a JSON object", ollama);
    std::string model;
    if (auto m = json::member(*body, "model"); m && m->is_string()) model = m->get<std::string>();
    if (path == "/api/pull" && model.empty())
      if (auto m = json::member(*body, "name"); m && m->is_string()) model = m->get<std::string>();
    if (model.empty()) return error_reply(400, "model is required", ollama);
    const Behaviour b = behaviour_of(model);
    if (b.status) return error_reply(*b.status, "fake error " + std::to_string(*b.status), ollama);
    bool stream = path != "/v1/chat/completions";  // Ollama streams unless told not to
    if (auto s = json::member(*body, "stream"); s && s->is_boolean()) stream = s->get<bool>();
    if (path == "/v1/chat/completions") return chat(*body, model, b, stream);
    if (path == "/api/pull") return pull(b, stream);
    return generate(*body, model, b, stream);
  }

 private:
  void log(const RecordedRequest& req, const std::optional<Json>& body, const Form& form) {
    Json line = Json::object();
    line["method"] = req.method;
    line["path"] = std::string(path_of(req.target));
    const auto q = req.target.find('?');
    line["query"] = q == std::string::npos ? "" : req.target.substr(q + 1);
    Json headers = Json::object();
    for (const auto& [name, value] : req.headers) {
      std::string key = lower(name);
      if (is_credential(key)) continue;
      std::string v = text::from_utf8_lossy(value);
      if (headers.contains(key)) v = headers[key].get<std::string>() + ", " + v;
      headers[key] = v;
    }
    line["headers"] = std::move(headers);
    const auto auth = req.header("authorization");
    line["authorization"] = auth.has_value();
    if (auth) {
      // Enough to tell test keys apart without writing a key out.
      std::string credential = auth->substr(std::min(auth->find(' ') + 1, auth->size()));
      line["key_tail"] = text::from_utf8_lossy(
          credential.substr(credential.size() - std::min<std::size_t>(4, credential.size())));
    }
    if (body) {
      line["body"] = *body;
    } else if (!form.fields.empty()) {
      line["form"] = form.fields;
    } else {
      line["body"] = req.body.empty() ? Json(nullptr) : Json(text::from_utf8_lossy(req.body));
    }
    std::lock_guard lock(mu_);
    log_ << json::dump_compact(line) << '\n' << std::flush;
  }

  static std::string answer_text(const Behaviour& b, std::string_view own_text) {
    if (b.text) return *b.text;
    if (b.echo) return std::string(own_text);
    if (b.script) {
      std::ifstream in(*b.script, std::ios::binary);
      const std::string file((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
      if (auto pairs = json::parse_strict(file); pairs && pairs->is_array()) {
        for (const Json& pair : *pairs) {
          if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
            continue;
          if (own_text.find(pair[0].get<std::string>()) != std::string_view::npos)
            return pair[1].get<std::string>();
        }
      }
    }
    return std::string(kDefaultAnswer);
  }

  static std::string last_user_text(const Json& body) {
    auto messages = json::member(body, "messages");
    if (!messages || !messages->is_array()) return {};
    for (auto it = messages->rbegin(); it != messages->rend(); ++it) {
      if (!it->is_object() || it->value("role", "") != "user") continue;
      const Json& content = (*it)["content"];
      if (content.is_string()) return content.get<std::string>();
      // Text and image parts: the text parts joined.
      std::string out;
      if (content.is_array())
        for (const auto& part : content)
          if (part.is_object() && part.value("type", "") == "text") out += part.value("text", "");
      return out;
    }
    return {};
  }

  Reply chat(const Json& body, const std::string& model, const Behaviour& b, bool stream) {
    const std::string id = "chatcmpl-fake-" + std::to_string(++count_);
    const std::string text = answer_text(b, last_user_text(body));
    if (!stream) {
      Json message = {{"role", "assistant"}, {"content", text}};
      Json choice = {{"index", 0}, {"message", message}, {"finish_reason", "stop"}};
      return delayed(json_reply(200, {{"id", id},
                                      {"object", "chat.completion"},
                                      {"created", 0},
                                      {"model", model},
                                      {"choices", Json::array({choice})}}),
                     b);
    }
    auto chunk = [&](Json delta, Json finish) {
      Json choice = {
          {"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}};
      Json c = {{"id", id},
                {"object", "chat.completion.chunk"},
                {"created", 0},
                {"model", model},
                {"choices", Json::array({choice})}};
      return "data: " + json::dump_compact(c) + "\n\n";
    };
    std::vector<std::string> lines;
    bool first = true;
    for (const auto& token : tokens_of(text)) {
      Json delta = {{"content", token}};
      if (first) delta["role"] = "assistant";
      first = false;
      lines.push_back(chunk(std::move(delta), nullptr));
      if (b.fail) {
        lines.push_back("data: " + json::dump_compact({{"error", {{"message", *b.fail}}}}) +
                        "\n\n");
        return stream_reply("text/event-stream", lines, b);
      }
    }
    lines.push_back(chunk(Json::object(), "stop"));
    lines.push_back("data: [DONE]\n\n");
    return stream_reply("text/event-stream", lines, b);
  }

  Reply pull(const Behaviour& b, bool stream) {
    if (!stream) return delayed(json_reply(200, {{"status", "success"}}), b);
    std::vector<std::string> lines;
    auto add = [&](const Json& j) { lines.push_back(json::dump_compact(j) + "\n"); };
    add({{"status", "pulling manifest"}});
    if (b.fail) {
      add({{"error", *b.fail}});
      return stream_reply("application/x-ndjson", lines, b);
    }
    constexpr std::uint64_t total = 1000;
    for (std::uint64_t done = 0; done <= total; done += 250)
      add({{"status", "pulling fake0001"},
           {"digest", "sha256:fake0001"},
           {"total", total},
           {"completed", done}});
    add({{"status", "verifying sha256 digest"}});
    add({{"status", "writing manifest"}});
    add({{"status", "success"}});
    return stream_reply("application/x-ndjson", lines, b);
  }

  Reply generate(const Json& body, const std::string& model, const Behaviour& b, bool stream) {
    std::string prompt;
    if (auto p = json::member(body, "prompt"); p && p->is_string()) prompt = p->get<std::string>();
    auto object = [&](std::string response, bool done, const char* reason) {
      Json j = {{"model", model},
                {"created_at", now_iso()},
                {"response", std::move(response)},
                {"done", done}};
      if (done) j["done_reason"] = reason;
      return j;
    };
    if (prompt.empty()) return delayed(json_reply(200, object("", true, "load")), b);
    const std::string text = answer_text(b, prompt);
    if (!stream) return delayed(json_reply(200, object(text, true, "stop")), b);
    std::vector<std::string> lines;
    for (const auto& token : tokens_of(text)) {
      lines.push_back(json::dump_compact(object(token, false, "")) + "\n");
      if (b.fail) {
        lines.push_back(json::dump_compact({{"error", *b.fail}}) + "\n");
        return stream_reply("application/x-ndjson", lines, b);
      }
    }
    lines.push_back(json::dump_compact(object("", true, "stop")) + "\n");
    return stream_reply("application/x-ndjson", lines, b);
  }

  Reply transcription(const Form& form) {
    const Json& fields = form.fields;
    if (!fields.contains("file")) return error_reply(400, "file is required", false);
    auto field = [&](const char* name) {
      return fields.contains(name) && fields[name].is_string() ? fields[name].get<std::string>()
                                                               : std::string();
    };
    const Behaviour b = behaviour_of(field("model"));
    if (b.status) return error_reply(*b.status, "fake error " + std::to_string(*b.status), false);
    const std::string text = b.text   ? *b.text
                             : b.echo ? field("prompt")
                                      : std::string(kDefaultTranscript);
    return delayed(json_reply(200, {{"text", text}}), b);
  }

  Reply models() {
    Json model = {{"id", kModel}, {"object", "model"}, {"created", 0}, {"owned_by", "tolm-fake"}};
    return json_reply(200, {{"object", "list"}, {"data", Json::array({model})}});
  }

  Reply tags() {
    Json model = {{"name", std::string(kModel) + ":latest"},
                  {"model", std::string(kModel) + ":latest"},
                  {"modified_at", now_iso()},
                  {"size", 1000},
                  {"digest", "fake0001"},
                  {"details", {{"format", "gguf"}, {"family", "fake"}}}};
    return json_reply(200, {{"models", Json::array({model})}});
  }

  std::mutex mu_;
  std::ofstream log_;
  std::atomic<std::uint64_t> count_{0};
};

int usage() {
  std::cerr << "usage: tolm_fake_llm --log FILE [--port N]\n";
  return 2;
}

}  // namespace
}  // namespace tolm::test

int main(int argc, char** argv) {
  using namespace tolm::test;
  std::string log_path;
  std::uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--log" && i + 1 < argc) {
      log_path = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      std::string_view v = argv[++i];
      unsigned n = 0;
      auto r = std::from_chars(v.data(), v.data() + v.size(), n);
      if (r.ec != std::errc() || r.ptr != v.data() + v.size() || n > 65535) return usage();
      port = static_cast<std::uint16_t>(n);
    } else {
      return usage();
    }
  }
  if (log_path.empty()) return usage();

  // A test fake must not outlive what started it.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  // Blocked before any thread starts, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  try {
    FakeLlm fake(log_path);
    FakeHttpPeer::Options options;
    options.port = port;
    options.idle_limit = std::chrono::minutes(2);
    FakeHttpPeer peer(options);
    peer.set_responder([&fake](const RecordedRequest& req) { return fake.answer(req); });
    std::cout << peer.port() << std::endl;
    int signal = 0;
    sigwait(&stop_signals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "tolm_fake_llm: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

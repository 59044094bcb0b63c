// The stand-alone fake model server, run as its own process and spoken to by our real clients:
// each route, each behaviour picked by the model name, and the request log.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>
#include <thread>

#include "base/http.h"
#include "base/json.h"
#include "base/paths.h"
#include "llm/openai_compatible.h"
#include "speech/cloud_stt.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace tolm::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Must match the server's fixed answer; it has ten words, so a streamed answer arrives as ten
// tokens.
constexpr std::string_view kDefaultAnswer = "Hello from the fake model. This is a fixed answer.";

// Runs the fake server as a child process in its own temporary directory, with its standard output
// sent to out.txt and its request log to requests.jsonl, and learns the port from the first output
// line.
class FakeLlmProcess {
 public:
  // `extra` goes after the `--log` pair, e.g. {"--port", "N"}. The constructor polls the output
  // every 20 ms for up to 30 s. If no line comes, it records a non-fatal failure and `port_` stays
  // 0, so later requests go to port 0 and fail.
  explicit FakeLlmProcess(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{TOLM_FAKE_LLM, "--log", log_path().string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "out.txt");
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      const std::string out = output();
      if (auto nl = out.find('\n'); nl != std::string::npos) {
        // The server prints the port alone and flushes with `std::endl`, so the text before the
        // first newline is the whole number.
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(0, nl)));
        return;
      }
      // Once the child is reported as ended, no port line can still come, so the loop stops rather
      // than wait out the deadline.
      if (process_->wait_for(0ms)) break;
      std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no port line: " << output();
  }

  std::string url(std::string_view path = "") const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  std::uint16_t port() const { return port_; }
  ChildProcess& process() { return *process_; }
  // Reads the whole file on each call; an absent file reads as empty.
  std::string output() const { return paths::read_file(dir_.path() / "out.txt").value_or(""); }
  fs::path log_path() const { return dir_.path() / "requests.jsonl"; }

  // Reads the log afresh on each call. The server flushes after every line, so this holds every
  // request answered so far, in arrival order.
  std::vector<Json> log() const {
    std::vector<Json> lines;
    std::istringstream in(paths::read_file(log_path()).value_or(""));
    for (std::string line; std::getline(in, line);) lines.push_back(Json::parse(line));
    return lines;
  }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::uint16_t port_ = 0;
};

// What a request made with the plain HTTP client gave back, without any model-specific parsing.
// The status stays 0 when the request itself failed.
struct Raw {
  std::uint16_t status = 0;
  std::string content_type;
  std::string body;
  std::vector<std::string> pieces;  // the body as the network delivered it
  std::string error;                // a failed read of the body
};

Raw raw(const std::string& method, const std::string& url, std::string body = {},
        http::Headers headers = {}) {
  static http::Client client(http::ClientOptions{.use_proxy = false});
  http::Request req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  if (!req.body.empty()) req.headers.push_back({"Content-Type", "application/json"});
  req.total_limit = 60s;
  Raw out;
  auto response = client.send(std::move(req));
  if (!response) {
    out.error = response.error().message;
    return out;
  }
  out.status = response->status();
  out.content_type = std::string(response->header("content-type").value_or(""));
  // Reads until the body ends or a read fails. On failure the pieces read so far are kept and the
  // error is recorded, so a dropped stream shows both its partial body and an error.
  while (true) {
    auto piece = response->next_chunk();
    if (!piece) {
      out.error = piece.error().message;
      break;
    }
    // An empty optional marks the end of the body.
    if (!*piece) break;
    out.body += **piece;
    out.pieces.push_back(std::move(**piece));
  }
  return out;
}

// Parses one JSON value per line, skipping empty lines such as the one after the final newline.
std::vector<Json> ndjson(const std::string& body) {
  std::vector<Json> out;
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(Json::parse(line));
  return out;
}

struct ChatResult {
  std::optional<AppError> request_error;
  std::string text;
  std::size_t pieces = 0;
  std::optional<std::string> stream_error;
  bool broke_off = false;  // the stream ended before its end marker
  std::chrono::milliseconds first_piece{0};
};

// Drives the real OpenAI-compatible chat client against the fake. The key "sk-test-key7" ends in
// "key7", which the log test looks for as `key_tail`. `first_piece` is measured from before the
// request to the first non-empty piece.
ChatResult chat(const FakeLlmProcess& fake, const std::string& model,
                std::string question = "What is a mutex?") {
  auto client = llm::new_llm_client(fake.url("/v1/"), "sk-test-key7", "plugin", true);
  llm::ChatRequest req;
  req.model = model;
  req.messages = {{"system", "Answer briefly."}, {"user", std::move(question)}};
  const auto start = std::chrono::steady_clock::now();
  auto stream = llm::stream_chat_completion(client, std::move(req));
  ChatResult out;
  if (!stream) {
    out.request_error = stream.error();
    return out;
  }
  while (auto item = stream->next()) {
    if (!*item) {
      out.stream_error = item->error().text();
      break;
    }
    // Empty values, such as the stop chunk's empty delta, are neither counted nor timed.
    if (item->value().empty()) continue;
    if (out.pieces++ == 0)
      out.first_piece = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start);
    out.text += item->value();
  }
  // Read only after the loop, once the stream has ended one way or the other.
  out.broke_off = stream->broke_off();
  return out;
}

TEST(FakeLlm, StreamsTheFixedAnswerTokenByTokenToOurChatClient) {
  FakeLlmProcess fake;
  ChatResult r = chat(fake, "fake-model");
  ASSERT_FALSE(r.request_error) << r.request_error->text();
  EXPECT_FALSE(r.stream_error) << *r.stream_error;
  EXPECT_EQ(r.text, kDefaultAnswer);
  EXPECT_EQ(r.pieces, 10u) << "one piece per word";

  // On the wire: one event per write, the role on the first delta, a stop, then [DONE].
  Raw w =
      raw("POST", fake.url("/v1/chat/completions"),
          R"({"model":"fake-model","messages":[{"role":"user","content":"hi"}],"stream":true})");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.content_type, "text/event-stream");
  // The server makes twelve writes: ten tokens, the stop chunk and [DONE]. This bound still holds
  // if a couple of them arrive in one read.
  EXPECT_GE(w.pieces.size(), 10u);
  EXPECT_TRUE(w.body.ends_with("\n\ndata: [DONE]\n\n")) << w.body;
  // The first event starts with "data: " (six characters) and runs to the first newline.
  auto first = Json::parse(w.body.substr(6, w.body.find('\n') - 6));
  EXPECT_EQ(first["object"], "chat.completion.chunk");
  EXPECT_EQ(first["choices"][0]["delta"]["role"], "assistant");
  EXPECT_EQ(first["choices"][0]["delta"]["content"], "Hello");
  EXPECT_NE(w.body.find(R"("delta":{},"finish_reason":"stop")"), std::string::npos) << w.body;
}

TEST(FakeLlm, ModelNamesPickTheBehaviour) {
  FakeLlmProcess fake;
  struct Case {
    std::string model;
    std::string text;                     // expected answer, when it succeeds
    std::optional<std::uint16_t> status;  // expected HTTP error
    std::string error_part;               // part of the request's or the stream's error
  };
  // "drop-2" keeps two tokens, "Hello" and " from". "slow-400:say:…" shows that a prefix wraps
  // another model's behaviour.
  const Case cases[] = {
      {"say:Use a lock guard.", "Use a lock guard.", {}, ""},
      {"echo", "What is a mutex?", {}, ""},
      {"slow-400", std::string(kDefaultAnswer), {}, ""},
      {"gap-50", std::string(kDefaultAnswer), {}, ""},
      {"slow-400:say:Late but whole.", "Late but whole.", {}, ""},
      {"error-401", "", 401, "HTTP 401 Unauthorized: "},
      {"error-429", "", 429, "(retry-after: 7s)"},
      {"error-503", "", 503, "fake error 503"},
      {"drop-2", "Hello from", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    const auto started = std::chrono::steady_clock::now();
    ChatResult r = chat(fake, c.model);
    const auto took = std::chrono::steady_clock::now() - started;
    if (c.status) {
      ASSERT_TRUE(r.request_error);
      EXPECT_EQ(r.request_error->http_status(), c.status);
      EXPECT_NE(r.request_error->text().find(c.error_part), std::string::npos)
          << r.request_error->text();
      continue;
    }
    ASSERT_FALSE(r.request_error) << r.request_error->text();
    EXPECT_EQ(r.text, c.text);
    if (c.error_part.empty()) {
      EXPECT_FALSE(r.stream_error) << *r.stream_error;
    } else {
      ASSERT_TRUE(r.stream_error);
      EXPECT_NE(r.stream_error->find(c.error_part), std::string::npos) << *r.stream_error;
    }
    // Only the dropped stream ends before [DONE]; every other case reaches its end marker.
    EXPECT_EQ(r.broke_off, c.model.starts_with("drop-")) << "a dropped stream is cut short";
    if (c.model.starts_with("slow-400")) {
      EXPECT_GE(r.first_piece, 400ms);
    }
    if (c.model == "gap-50") {
      // With ten pieces this means at least 450 ms. Only the pieces after the first wait a gap,
      // because the first waits `first_delay`, which is 0 here.
      EXPECT_GE(took, 50ms * (r.pieces - 1)) << r.pieces << " pieces";
    }
  }

  // An error inside the stream comes after the first token, and no [DONE] follows.
  Raw failed = raw("POST", fake.url("/v1/chat/completions"),
                   R"({"model":"fail:overloaded","messages":[],"stream":true})");
  EXPECT_EQ(failed.status, 200);
  EXPECT_TRUE(failed.body.ends_with("data: {\"error\":{\"message\":\"overloaded\"}}\n\n"))
      << failed.body;
  EXPECT_EQ(failed.body.find("[DONE]"), std::string::npos);
}

// No "stream" field, so the chat route answers with one JSON object.
TEST(FakeLlm, AnswersWithoutStreamingWhenNotAsked) {
  FakeLlmProcess fake;
  Raw r = raw("POST", fake.url("/v1/chat/completions"),
              R"({"model":"say:one two","messages":[{"role":"user","content":"q"}]})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/json");
  auto j = Json::parse(r.body);
  EXPECT_EQ(j["object"], "chat.completion");
  EXPECT_EQ(j["choices"][0]["message"]["content"], "one two");
  EXPECT_EQ(j["choices"][0]["finish_reason"], "stop");
}

TEST(FakeLlm, ListsItsModelsInBothDialects) {
  FakeLlmProcess fake;
  Raw models = raw("GET", fake.url("/v1/models"));
  EXPECT_EQ(models.status, 200);
  EXPECT_EQ(Json::parse(models.body)["data"][0]["id"], "fake-model");
  Raw tags = raw("GET", fake.url("/api/tags"));
  EXPECT_EQ(tags.status, 200);
  EXPECT_EQ(Json::parse(tags.body)["models"][0]["name"], "fake-model:latest");

  // An unknown path gives 404, a GET on a POST-only route gives 405, and a body that is not JSON
  // gives 400.
  EXPECT_EQ(raw("GET", fake.url("/v2/nothing")).status, 404);
  EXPECT_EQ(raw("GET", fake.url("/v1/chat/completions")).status, 405);
  EXPECT_EQ(raw("POST", fake.url("/v1/chat/completions"), "not json").status, 400);
}

TEST(FakeLlm, PullsWithProgressLines) {
  FakeLlmProcess fake;
  Raw r = raw("POST", fake.url("/api/pull"),
              R"({"model":"fake-model","name":"fake-model","stream":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.content_type, "application/x-ndjson");
  auto lines = ndjson(r.body);
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines.front()["status"], "pulling manifest");
  EXPECT_EQ(lines.back()["status"], "success");
  std::vector<std::uint64_t> completed;
  for (const auto& l : lines)
    if (l.contains("total")) completed.push_back(l["completed"]);
  // Progress goes from 0 to the total of 1000 in steps of 250, which makes five lines.
  EXPECT_EQ(completed, (std::vector<std::uint64_t>{0, 250, 500, 750, 1000}));

  // No "stream" field, so the Ollama route streams by default. The result is "pulling manifest"
  // and then the error line.
  auto failed =
      ndjson(raw("POST", fake.url("/api/pull"), R"({"model":"fail:no such model"})").body);
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[1]["error"], "no such model");

  // Three lines are written and then the connection closes mid-body, so the client reports a read
  // error.
  Raw dropped = raw("POST", fake.url("/api/pull"), R"({"model":"drop-3"})");
  EXPECT_EQ(ndjson(dropped.body).size(), 3u);
  EXPECT_FALSE(dropped.error.empty()) << "an unfinished body is a read error";

  Raw refused = raw("POST", fake.url("/api/pull"), R"({"model":"error-500"})");
  EXPECT_EQ(refused.status, 500);
  EXPECT_EQ(Json::parse(refused.body)["error"], "fake error 500");

  Raw whole = raw("POST", fake.url("/api/pull"), R"({"model":"fake-model","stream":false})");
  EXPECT_EQ(Json::parse(whole.body)["status"], "success");
}

TEST(FakeLlm, GeneratesInOllamasFormat) {
  FakeLlmProcess fake;
  auto lines =
      ndjson(raw("POST", fake.url("/api/generate"), R"({"model":"say:a b c","prompt":"x"})").body);
  // "a b c" gives the tokens "a", " b" and " c", plus the final done line.
  ASSERT_EQ(lines.size(), 4u);
  std::string text;
  for (const auto& l : lines) text += l["response"].get<std::string>();
  EXPECT_EQ(text, "a b c");
  EXPECT_EQ(lines.back()["done"], true);
  EXPECT_EQ(lines.back()["done_reason"], "stop");

  auto whole = Json::parse(raw("POST", fake.url("/api/generate"),
                               R"({"model":"echo","prompt":"repeat me","stream":false})")
                               .body);
  EXPECT_EQ(whole["response"], "repeat me");
  // No prompt, so the fake only "loads" the model and sends an empty response.
  auto load = Json::parse(raw("POST", fake.url("/api/generate"), R"({"model":"fake-model"})").body);
  EXPECT_EQ(load["done_reason"], "load");
  EXPECT_EQ(load["response"], "");
}

TEST(FakeLlm, TranscribesForOurCloudClient) {
  FakeLlmProcess fake;
  // 1600 samples of audio. The model name reaches the fake through the form's "model" field.
  const std::vector<float> samples(1600, 0.25f);
  const std::string url = speech::cloud_transcription_url(fake.url("/v1"));
  auto text = speech::CloudTranscriber("sk-stt-9876", "whisper-large-v3-turbo", url)
                  .transcribe(samples, "");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "hello from the fake transcriber");
  // "say:" also works for transcription, and "error-401" gives an HTTP error that the cloud client
  // reports.
  auto said = speech::CloudTranscriber("k", "say:custom words", url).transcribe(samples, "");
  ASSERT_TRUE(said) << said.error().text();
  EXPECT_EQ(*said, "custom words");
  auto refused = speech::CloudTranscriber("k", "error-401", url).transcribe(samples, "");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("401"), std::string::npos) << refused.error().text();
}

TEST(FakeLlm, LogsEveryRequestAsOneJsonLineWithoutTheKey) {
  FakeLlmProcess fake;
  ASSERT_FALSE(chat(fake, "fake-model").request_error);
  raw("GET", fake.url("/v1/models?x=1"));
  auto stt = speech::CloudTranscriber("sk-stt-9876", "whisper-1",
                                      speech::cloud_transcription_url(fake.url("/v1")))
                 .transcribe(std::vector<float>(160, 0.f), "names: Ada");
  ASSERT_TRUE(stt) << stt.error().text();

  auto log = fake.log();
  // Three requests make three lines in the order sent: the chat, the model list and the
  // transcription.
  ASSERT_EQ(log.size(), 3u);
  const Json& c = log[0];
  EXPECT_EQ(c["method"], "POST");
  EXPECT_EQ(c["path"], "/v1/chat/completions");
  EXPECT_EQ(c["authorization"], true);
  EXPECT_EQ(c["key_tail"], "key7");
  EXPECT_EQ(c["headers"]["content-type"], "application/json");
  EXPECT_FALSE(c["headers"].contains("authorization"));
  EXPECT_EQ(c["body"]["model"], "fake-model");
  EXPECT_EQ(c["body"]["messages"][1]["content"], "What is a mutex?");
  EXPECT_EQ(c["body"]["stream"], true);

  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["query"], "x=1");
  EXPECT_EQ(log[1]["authorization"], false);
  EXPECT_TRUE(log[1]["body"].is_null());

  const Json& form = log[2]["form"];
  EXPECT_EQ(form["model"], "whisper-1");
  EXPECT_EQ(form["prompt"], "names: Ada");
  EXPECT_EQ(form["file"]["filename"], "audio.wav");
  // The uploaded file's size: 160 samples at two bytes each after a 44-byte header.
  EXPECT_EQ(form["file"]["bytes"], 44 + 2 * 160);
  // Both keys start with "sk-". Credential headers are left out of the log, and only the last four
  // characters of the key are written.
  EXPECT_EQ(paths::read_file(fake.log_path())->find("sk-"), std::string::npos)
      << "no key is written out";
}

TEST(FakeLlm, TakesAGivenPortAndEndsOnTerm) {
  // A port that was free a moment ago.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::uint16_t port = ntohs(addr.sin_port);
  ::close(fd);

  FakeLlmProcess fake({"--port", std::to_string(port)});
  EXPECT_EQ(fake.port(), port);
  EXPECT_EQ(raw("GET", fake.url("/api/tags")).status, 200);
  ::kill(fake.process().pid(), SIGTERM);
  // SIGTERM ends the server's `sigwait`, and it exits with 0.
  EXPECT_EQ(fake.process().wait_for(30s), 0);

  // A second server cannot take a port in use, and says so.
  FakeLlmProcess first;
  TempDir dir;
  ChildProcess second({TOLM_FAKE_LLM, "--log", (dir.path() / "log").string(), "--port",
                       std::to_string(first.port())},
                      dir.path() / "out.txt");
  // Exit code 1 is the path where an exception is caught in `main`, here the failure to listen on
  // a port already in use.
  EXPECT_EQ(second.wait_for(30s), 1);
  EXPECT_NE(paths::read_file(dir.path() / "out.txt")->find("failed"), std::string::npos);
  // Without `--log` the server prints its usage and exits with 2.
  ChildProcess no_log({TOLM_FAKE_LLM}, dir.path() / "usage.txt");
  EXPECT_EQ(no_log.wait_for(30s), 2);
}

}  // namespace
}  // namespace tolm::test

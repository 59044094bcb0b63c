/*
 * Tests whisper_download against a fake HTTP peer whose ModelSite base and SHA-1 table the fixture
 * rewrites. A body is accepted only when it has kMinModelBytes bytes of 'm', matching
 * kFiftyMillionSha1. The file is written to "<name>.part" and renamed into the models folder on
 * success, and the .part file is removed on every failure shown. Progress goes to a RecordingSink
 * as "setup-progress" events, and the tests compare their payloads exactly.
 */
#include "provision/model_download.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "tests/support/http/fake_http.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace tolm::provision {
namespace {

namespace fs = std::filesystem;
using test::Chunk;
using test::FakeHttpPeer;
using test::Framing;
using test::Reply;

constexpr std::string_view kModel = "ggml-tiny.en.bin";
// SHA-1 of 50,000,000 bytes of 'm'.
constexpr std::string_view kFiftyMillionSha1 = "61b5a14888848510664a30e72b26cfedd667ba73";

// Sends the body as one chunk with a Content-Length header. A declared value larger than the body
// promises bytes that never come, which the drop and hang cases use.
Reply body_reply(std::string body, std::optional<std::size_t> declared = std::nullopt) {
  Reply r;
  r.chunks = {Chunk{std::move(body)}};
  r.framing = Framing::ContentLength;
  r.declared_length = declared;
  return r;
}

std::string progress(int pct, const std::string& msg) {
  // The doubled braces are fmt's escape for literal { and }.
  return fmt::format(R"({{"task":"whisper","pct":{},"msg":"{}"}})", pct, msg);
}

class WhisperDownload : public ::testing::Test {
 protected:
  WhisperDownload() {
    site_ = model_site();
    site_.base = peer_.url("/repo");
    // Downloads use the fixture's checksum for kModel, so only a body hashing to it counts as
    // complete.
    site_.sha1[std::string(kModel)] = std::string(kFiftyMillionSha1);
  }
  std::expected<std::string, AppError> download(std::string_view name = kModel) {
    return whisper_download(events_, name, site_);
  }
  fs::path models() const { return home_.app_data() / "models"; }
  std::vector<std::string> payloads() const {
    std::vector<std::string> out;
    for (const auto& e : events_.events()) {
      EXPECT_EQ(e.name, "setup-progress");
      out.push_back(e.payload);
    }
    return out;
  }

  test::TempHome home_;
  FakeHttpPeer peer_;
  test::RecordingSink events_;
  ModelSite site_;
};

TEST_F(WhisperDownload, CompleteFileIsRenamedIntoPlaceWithEveryPercent) {
  peer_.push(body_reply(std::string(kMinModelBytes, 'm')));
  auto path = download();
  ASSERT_TRUE(path) << path.error().display();
  EXPECT_EQ(*path, (models() / kModel).string());
  EXPECT_EQ(fs::file_size(models() / kModel), kMinModelBytes);
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part"));
  ASSERT_EQ(peer_.requests().size(), 1u);
  EXPECT_EQ(peer_.requests()[0].target, "/repo/resolve/main/ggml-tiny.en.bin");

  std::vector<std::string> expected = {progress(0, "Downloading ggml-tiny.en.bin")};
  // One event per percent. The size shown is pct / 2 in whole MB, since each percent of 50 MB is
  // half a MB: pct 3 shows "1 / 50 MB", pct 100 shows "50 / 50 MB".
  for (int pct = 1; pct <= 100; ++pct)
    expected.push_back(
        progress(pct, fmt::format("Downloading ggml-tiny.en.bin — {} / 50 MB", pct / 2)));
  expected.push_back(progress(100, "Whisper model ready"));
  EXPECT_EQ(payloads(), expected);

  // Present now: answered at once, without a request or an event.
  events_.clear();
  EXPECT_EQ(download(), path);
  EXPECT_EQ(peer_.requests().size(), 1u);
  EXPECT_TRUE(events_.events().empty());
}

TEST_F(WhisperDownload, ShortOrForeignBodiesAreTruncatedDownloads) {
  struct Case {
    const char* what;
    std::size_t size;
    char fill;
  };
  // A body one byte short and a full-size body of the wrong bytes get the same truncation error,
  // since either the size or the checksum fails.
  for (const Case& c : {Case{"one byte short", kMinModelBytes - 1, 'm'},
                        Case{"not the published file", kMinModelBytes, 'x'}}) {
    SCOPED_TRACE(c.what);
    // An earlier attempt's leftovers are overwritten and then removed.
    test::write_file(models() / "ggml-tiny.en.bin.part", "old");
    peer_.push(body_reply(std::string(c.size, c.fill)));
    auto path = download();
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().display(), "model download was truncated — try again");
    EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part"));
    EXPECT_FALSE(fs::exists(models() / kModel));
    // The "ready" event is never sent for a failed download.
    EXPECT_NE(payloads().back(), progress(100, "Whisper model ready"));
    events_.clear();
  }
}

TEST_F(WhisperDownload, RefusalsAndFailuresLeaveNoFiles) {
  // Names must match the table exactly: neither case is folded nor blanks trimmed, and the refusal
  // comes before any request.
  EXPECT_EQ(download("GGML-TINY.EN.BIN").error().display(),
            "unknown whisper model 'GGML-TINY.EN.BIN'");
  EXPECT_EQ(download(" ggml-tiny.en.bin").error().display(),
            "unknown whisper model ' ggml-tiny.en.bin'");
  EXPECT_TRUE(peer_.requests().empty());

  peer_.push(Reply::text(404, "Not Found", "no such file"));
  EXPECT_EQ(download().error().display(), "model download failed: HTTP 404 Not Found");

  // The connection drops in the middle of the body.
  Reply dropped = body_reply(std::string(1000, 'm'), 2000);
  dropped.end = Reply::End::Drop;
  peer_.push(dropped);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().display().empty());
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part"));
  EXPECT_FALSE(fs::exists(models() / kModel));
}

TEST_F(WhisperDownload, StalledTransferFailsAndIsRemoved) {
  // 10 bytes arrive and then nothing, below the 1000 bytes the 300 ms window requires, so the
  // transfer is abandoned as stalled.
  site_.stall_window = std::chrono::milliseconds(300);
  site_.stall_min_bytes = 1000;
  Reply slow = body_reply("0123456789", kMinModelBytes);
  slow.end = Reply::End::Hang;
  peer_.push(slow);
  auto r = download();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "model download failed: the download stalled");
  EXPECT_FALSE(fs::exists(models() / "ggml-tiny.en.bin.part"));
}

TEST_F(WhisperDownload, SecondDownloadOfTheSameModelIsRefused) {
  Reply gated = body_reply("", 100);
  // The third field holds this chunk back until open_gate, keeping the first download in flight.
  gated.chunks = {Chunk{std::string(100, 'm'), {}, true}};
  peer_.push(gated);
  auto first = std::async(std::launch::async, [&] { return download(); });
  // Waiting for the first request ensures the second call overlaps a running download of the same
  // model.
  ASSERT_TRUE(peer_.wait_for_requests(1, std::chrono::seconds(10)));
  auto second = download();
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(), "a download of 'ggml-tiny.en.bin' is already running");
  peer_.open_gate();
  // The gated body is only 100 bytes, so the first download ends as truncated. The second download
  // made no request.
  EXPECT_EQ(first.get().error().display(), "model download was truncated — try again");
  EXPECT_EQ(peer_.requests().size(), 1u);
}

}  // namespace
}  // namespace tolm::provision

/*
 * Downloads a named speech-model file into the model directory and returns its path. If the file
 * already exists, the download is skipped. `RunningDownload` allows only one download per file
 * name at a time within the process. The body is streamed into a ".part" file while `Sha1` hashes
 * it and progress events report the percentage. The file is then synced, checked for length and
 * hash, and renamed into place, so the target name only ever shows a complete file. A combined
 * stop source lets either the caller's stop token or the stall watch cancel the request.
 */
#include "provision/model_download.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <utility>

#include "base/http.h"
#include "base/paths.h"
#include "provision/setup_check.h"

namespace tolm::provision {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(int err) {
  return std::system_category().message(err);
}

AppError failed(std::string text) {
  return AppError::message(std::move(text));
}

// Incremental SHA-1 over OpenSSL's digest interface.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    // A context that cannot be created or set up stops the process, so the other members never
    // have to check `ctx_`.
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1) std::abort();
  }
  void update(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx_.get(), digest, &size);
    std::string out;
    // Lower-case hex, the same form as the digests in `model_site`.
    for (unsigned int i = 0; i < size; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File() { close(); }
  // The system's error number, or 0.
  int write_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        // A write interrupted by a signal is retried, and a partial write continues with the
        // remaining bytes.
        if (errno == EINTR) continue;
        return errno;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
  }
  // Synced first: the renamed file must never turn out empty after a crash, as a model file
  // that exists is taken as it is.
  int finish() {
    int err = ::fsync(fd_) == 0 ? 0 : errno;
    // `fd_` is marked closed before the result is checked, so the destructor does not close it
    // again. An interrupted close does not count as an error.
    if (::close(std::exchange(fd_, -1)) != 0 && err == 0 && errno != EINTR) err = errno;
    return err;
  }
  void close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  int fd_;
};

// One download per model file at a time: two would write the same partial file.
class RunningDownload {
 public:
  static std::optional<RunningDownload> claim(std::string_view name) {
    std::lock_guard lock(mu_);
    // An insertion that finds the name already present means another download of the same file
    // holds the claim.
    if (!running_.emplace(name).second) return std::nullopt;
    return RunningDownload(std::string(name));
  }
  // The moved-from object is left with an empty name, so its destructor does not release the
  // claim.
  RunningDownload(RunningDownload&& other) noexcept : name_(std::exchange(other.name_, {})) {}
  RunningDownload& operator=(RunningDownload&&) = delete;
  ~RunningDownload() {
    if (name_.empty()) return;
    std::lock_guard lock(mu_);
    running_.erase(name_);
  }

 private:
  explicit RunningDownload(std::string name) : name_(std::move(name)) {}
  std::string name_;
  static inline std::mutex mu_;
  static inline std::set<std::string, std::less<>> running_;
};

std::uint64_t declared_length(const http::Response& response) {
  auto value = response.header("content-length");
  if (!value || value->empty()) return 0;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), n);
  // A missing, empty or not fully numeric value gives 0, for example "12abc". A length of 0 turns
  // off percentage progress.
  return ec == std::errc() && end == value->data() + value->size() ? n : 0;
}

}  // namespace

// Maps each known file name to the lower-case hex SHA-1 the finished download must match. Names
// missing from this map skip the hash check.
ModelSite model_site() {
  return ModelSite{
      .base = std::string(kModelRepoBase),
      .sha1 = {{"ggml-tiny.en.bin", "c78c86eb1a8faa21b369bcd33207cc90d64ae9df"},
               {"ggml-base.en.bin", "137c40403d78fd54d454da0f9bd998f78703390c"},
               {"ggml-small.bin", "55356645c2b361a969dfd0ef2c5a50d530afd8d5"},
               {"ggml-small.en.bin", "db8a495a91d927739e50b3fc1cc4c6b8f6c2d022"},
               {"ggml-large-v3-turbo-q5_0.bin", "e050f7970618a659205450ad97eb95a18d69c9ee"}},
  };
}

Result<std::string> whisper_download(EventSink& events, std::string_view name,
                                     const ModelSite& site, std::stop_token stop) {
  if (!is_whisper_model_file(name))
    return std::unexpected(failed(fmt::format("unknown whisper model '{}'", name)));
  const std::string url = fmt::format("{}/resolve/main/{}", site.base, name);
  auto target = TRY(model_path(name));
  if (is_existing_file(target)) return path_text(target);

  auto claim = RunningDownload::claim(name);
  if (!claim)
    return std::unexpected(failed(fmt::format("a download of '{}' is already running", name)));
  // Another download may have finished between the first check and the claim, so the file is
  // checked again once the claim is held.
  if (is_existing_file(target)) return path_text(target);  // finished while we looked

  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return std::unexpected(failed(ec.message()));
  fs::path part = target;
  // Only the last extension is replaced, so "ggml-base.en.bin" becomes "ggml-base.en.bin.part" in
  // the same directory.
  part.replace_extension(".bin.part");

  emit_setup_progress(events, "whisper", 0, fmt::format("Downloading {}", name));

  std::stop_source cut;
  // `cut` joins the two reasons to stop: the caller's token and a stall detected by `watch`. Both
  // cancel the request and the chunk reads below.
  std::stop_callback forward(stop, [&cut] { cut.request_stop(); });
  http::StallWatch watch(site.stall_window, site.stall_min_bytes, cut);
  const std::string stalled_text = "model download failed: the download stalled";

  http::Request request;
  request.url = url;
  request.follow_redirects = true;
  auto response = http::remote_client()->send(std::move(request), cut.get_token());
  if (!response)
    return std::unexpected(failed(watch.stalled() ? stalled_text : response.error().message));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(failed(
        fmt::format("model download failed: HTTP {}", http::status_text(response->status()))));
  const std::uint64_t total = declared_length(*response);

  // O_TRUNC discards any earlier partial file, so every download starts from the first byte.
  int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(failed(os_error_text(errno)));
  File file(fd);
  Sha1 digest;
  std::uint64_t written = 0;
  std::uint8_t last_pct = 0;
  auto drop_part = [&part] {
    std::error_code ignored;
    fs::remove(part, ignored);
  };

  while (true) {
    auto chunk = response->next_chunk(cut.get_token());
    if (!chunk) {
      file.close();
      drop_part();
      return std::unexpected(failed(watch.stalled() ? stalled_text : chunk.error().message));
    }
    if (!*chunk) break;
    const std::string& bytes = **chunk;
    if (int err = file.write_all(bytes); err != 0)
      return std::unexpected(failed(os_error_text(err)));  // the partial file stays
    digest.update(bytes);
    written += bytes.size();
    watch.add(bytes.size());
    // The bound keeps `written * 100` from overflowing. An event is sent only when the whole
    // percentage changes. For example, 37,500,000 bytes of 75,000,000 gives 50 and "37 / 75 MB".
    if (total != 0 && written <= UINT64_MAX / 100) {
      const auto pct = static_cast<std::uint8_t>(written * 100 / total);
      if (pct != last_pct) {
        last_pct = pct;
        emit_setup_progress(events, "whisper", pct,
                            fmt::format("Downloading {} — {} / {} MB", name, written / 1'000'000,
                                        total / 1'000'000));
      }
    }
  }
  // The file is synced and closed before it is checked, so the rename below never makes unwritten
  // data visible.
  if (int err = file.finish(); err != 0) return std::unexpected(failed(os_error_text(err)));

  // A short body, or one that is not the published file, is an interrupted transfer to the user.
  auto expected_sha1 = site.sha1.find(name);
  if (written < kMinModelBytes ||
      (expected_sha1 != site.sha1.end() && digest.hex() != expected_sha1->second)) {
    drop_part();
    return std::unexpected(failed("model download was truncated — try again"));
  }
  // Within the same directory the rename replaces the name in one step, so the target never shows
  // a partly written file.
  fs::rename(part, target, ec);
  if (ec) return std::unexpected(failed(ec.message()));
  emit_setup_progress(events, "whisper", 100, "Whisper model ready");
  return path_text(target);
}

}  // namespace tolm::provision

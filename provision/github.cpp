/*
 * Builds a plain-text digest of a user's public repositories from a code-hosting REST API.
 * `github_fetch` checks the user name and requests the twelve most recently pushed repositories.
 * `read_repo_list` keeps up to `kDigestRepos` non-fork entries and formats each heading.
 * `readme_start` then fetches the start of each repository's read-me. A missing read-me only
 * leaves that section out, while a failure on the list itself fails the whole digest.
 */
#include "provision/github.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "base/http.h"
#include "base/json.h"
#include "base/text.h"

namespace tolm::provision {

namespace {

constexpr auto kRequestLimit = std::chrono::seconds(15);
// The longest user name `clean_user_name` accepts.
constexpr std::size_t kMaxUserName = 39;
// Twelve repositories' records fit many times over; a body past this counts as unreadable.
constexpr std::size_t kListBodyLimit = 8 * 1024 * 1024;
// Enough bytes for `kReadmeChars` characters whatever their encoded length.
constexpr std::size_t kReadmeBytes = kReadmeChars * 4;

AppError failed(std::string text) {
  return AppError::message(std::move(text));
}

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// A repository name as one path segment: bytes outside [A-Za-z0-9._-] percent-encoded, and a
// name of dots only encoded whole, so no name can reach another path or query.
std::string path_segment(std::string_view name) {
  // A name made only of dots, such as "." or "..", would act as a path step. Such a name is
  // encoded whole, for example ".." becomes "%2E%2E", while the dot in "a.b" stays plain.
  const bool dots_only = name.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  for (char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c != '.' || !dots_only) && (is_name_char(ch) || c == '.' || c == '_');
    if (plain)
      out.push_back(ch);
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

http::Request get(std::string url) {
  http::Request request;
  request.url = std::move(url);
  request.headers = {{"User-Agent", "tavik-interview-copilot"}};
  // A total time limit of 15 seconds for the request, with redirects followed.
  request.total_limit = kRequestLimit;
  request.follow_redirects = true;
  return request;
}

std::string text_field(const json::Json& repo, const char* key, std::string_view absent) {
  auto it = repo.find(key);
  // A missing key or a value that is not a string, such as null, gives the fallback.
  return it != repo.end() && it->is_string() ? it->get<std::string>() : std::string(absent);
}

// The first characters of a repository's read-me; nothing on any failure.
std::optional<std::string> readme_start(std::string_view api_base, std::string_view user,
                                        std::string_view repo, std::stop_token stop) {
  auto request = get(fmt::format("{}/repos/{}/{}/readme", api_base, user, path_segment(repo)));
  // This media type asks for the raw file rather than a JSON wrapper, so the body is the read-me
  // itself.
  request.headers.push_back({"Accept", "application/vnd.github.raw+json"});
  auto response = http::remote_client()->send(std::move(request), stop);
  if (!response || response->status() < 200 || response->status() > 299) return std::nullopt;
  // Only as much as the cut keeps is read.
  auto body = response->read_to_end(kReadmeBytes, nullptr, stop);
  if (!body) return std::nullopt;
  return readme_excerpt(*body);
}

}  // namespace

Result<std::vector<RepoEntry>> read_repo_list(std::string_view body) {
  // Duplicate keys are allowed here, so only malformed JSON fails.
  auto list = TRY(json::parse_strict(body, {.reject_duplicate_keys = false}));
  std::vector<RepoEntry> out;
  if (!list.is_array()) return out;
  for (const auto& repo : list) {
    // Checked before each element, so the loop stops as soon as the digest is full.
    if (out.size() == kDigestRepos) break;
    if (!repo.is_object()) continue;
    if (auto fork = repo.find("fork"); fork != repo.end() && fork->is_boolean() && *fork) continue;
    auto repo_name = repo.find("name");
    if (repo_name == repo.end() || !repo_name->is_string()) continue;
    RepoEntry entry;
    entry.name = repo_name->get<std::string>();
    entry.heading = fmt::format(
        "## {} — {} · last push {}\n{}\n", entry.name, text_field(repo, "language", "?"),
        text_field(repo, "pushed_at", ""), text_field(repo, "description", ""));
    out.push_back(std::move(entry));
  }
  return out;
}

std::string readme_excerpt(std::string_view body) {
  const std::string readable = text::from_utf8_lossy(body);
  return std::string(text::str_prefix_chars(readable, kReadmeChars));
}

std::optional<std::string> clean_user_name(std::string_view user) {
  std::string_view name = text::trim(user);
  while (name.starts_with('@')) name.remove_prefix(1);
  if (name.empty() || name.size() > kMaxUserName) return std::nullopt;
  for (char c : name)
    if (!is_name_char(c)) return std::nullopt;
  return std::string(name);
}

Result<std::string> github_fetch(std::string_view user, std::string_view api_base,
                                 std::stop_token stop) {
  auto name = clean_user_name(user);
  if (!name) return std::unexpected(failed("that doesn't look like a GitHub username"));

  auto response = http::remote_client()->send(
      get(fmt::format("{}/users/{}/repos?sort=pushed&per_page=12", api_base, *name)), stop);
  if (!response) return std::unexpected(failed(response.error().message));
  if (response->status() < 200 || response->status() > 299)
    return std::unexpected(failed(fmt::format("GitHub: HTTP {} for user '{}'",
                                              http::status_text(response->status()), *name)));
  bool too_long = false;
  auto body = response->read_to_end(kListBodyLimit, &too_long, stop);
  if (!body) return std::unexpected(failed(body.error().message));
  if (too_long) return std::unexpected(failed("the repository list is too large"));
  auto repos = read_repo_list(*body);
  if (!repos) return std::unexpected(failed(repos.error().display()));

  std::string digest;
  for (const auto& repo : *repos) {
    digest += repo.heading;
    if (auto readme = readme_start(api_base, *name, repo.name, stop))
      digest += fmt::format("README (may be truncated):\n{}\n", *readme);
    digest += '\n';
  }
  // Each entry adds at least its heading, so the digest is empty only when no repository
  // qualified.
  if (digest.empty())
    return std::unexpected(failed(fmt::format("no public non-fork repos found for '{}'", *name)));
  return digest;
}

}  // namespace tolm::provision

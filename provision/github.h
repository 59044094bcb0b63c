#pragma once

#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

// A short plain-text digest of a code-hosting user's recently pushed public repositories, to
// prepare for an interview.
namespace tolm::provision {

inline constexpr std::string_view kCodeHostApiBase = "https://api.github.com";
inline constexpr std::size_t kDigestRepos = 6;
inline constexpr std::size_t kReadmeChars = 2500;

// The user name as requests use it: surrounding white space and leading '@' removed, then 1 to
// 39 ASCII letters, digits or '-'; nothing otherwise.
std::optional<std::string> clean_user_name(std::string_view user);

// One repository of the list as the digest shows it.
struct RepoEntry {
  std::string name;
  std::string heading;  // "## name — language · last push …\ndescription\n"
};

// The repositories of a list reply that the digest takes: up to `kDigestRepos` objects with a
// string "name" that are not forks, in order; none when the reply is not an array. The JSON
// reader's error when the reply is not JSON.
Result<std::vector<RepoEntry>> read_repo_list(std::string_view body);

// A read-me reply as the digest shows it: decoded lossily, cut to `kReadmeChars` characters.
std::string readme_excerpt(std::string_view body);

// Up to six non-fork repositories of `user` from the API at `api_base`, each with the start of
// its read-me.
Result<std::string> github_fetch(std::string_view user, std::string_view api_base,
                                 std::stop_token stop = {});

}  // namespace tolm::provision

// The code-hosting service's replies: the repository list and a read-me.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/text.h"
#include "fuzz/seeds.h"
#include "provision/github.h"

// Both readers get the same body: whatever the bytes, a repository list that is read must hold no
// more than kDigestRepos entries, and the read-me excerpt must be valid UTF-8 and no longer than
// kReadmeChars as char_count counts it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  // A body that is not read as a list is not checked here; only a list that was read can be too
  // long.
  if (auto repos = tolm::provision::read_repo_list(body);
      repos && repos->size() > tolm::provision::kDigestRepos)
    std::abort();
  const auto readme = tolm::provision::readme_excerpt(body);
  if (!tolm::text::is_valid_utf8(readme) ||
      tolm::text::char_count(readme) > tolm::provision::kReadmeChars)
    std::abort();
  return 0;
}

namespace tolm::fuzz {

// Nine entries whose first three are forks (i < 3), so whatever the list reader does with forks
// and with its count meets the forks before the others.
std::vector<Seed> seeds() {
  std::string many = "[";
  for (int i = 0; i < 9; ++i)
    many += std::string(i ? "," : "") + R"({"name":"r)" + std::to_string(i) + R"(","fork":)" +
            (i < 3 ? "true" : "false") + R"(,"language":null,"description":null})";
  many += "]";
  return {
      {"list.json", R"([{"id":1,"name":"tolm","full_name":"u/tolm","fork":false,"language":"C++",)"
                    R"("description":"Interview helper","pushed_at":"2025-12-01T10:00:00Z",)"
                    R"("owner":{"login":"u"},"topics":["a","b"],"stargazers_count":3}])"},
      {"forks-first.json", many},
      {"odd-elements.json", R"([1,"x",null,{"name":5},{"fork":"yes","name":"kept"},[]])"},
      {"object.json", R"({"message":"Not Found","documentation_url":"https://example.invalid"})"},
      {"readme.md", "# Title\n\nSome text with \xC3\xA9 and a broken byte \xFF here.\n"},
      {"readme-cut.md", std::string(2499, 'a') + "\xE2\x80\x94" + "after the cut"},
  };
}

}  // namespace tolm::fuzz

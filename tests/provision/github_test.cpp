/*
 * Exercises the GitHub digest code against a fake HTTP peer. clean_user_name alone is checked for
 * which names it accepts, strips or refuses. The GithubFetch fixture answers the repo-list request
 * and several percent-encoded README paths from its list_ and long_readme_ members, and returns
 * 404 for anything else. The tests then check the exact digest text, the order and headers of the
 * requests, and the error messages.
 */
#include "provision/github.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json.h"
#include "tests/support/http/fake_http.h"

namespace tolm::provision {
namespace {

using test::FakeHttpPeer;
using test::RecordedRequest;
using test::Reply;

TEST(GithubUserName, CleanedOrRefused) {
  // Leading blanks and '@' signs are removed. Letters, digits and hyphens up to 39 characters
  // pass, and 40 is refused, as are characters such as '_', '.', a space or a non-ASCII letter.
  EXPECT_EQ(clean_user_name("  @@octo-cat9"), "octo-cat9");
  EXPECT_EQ(clean_user_name(std::string(39, 'a')), std::string(39, 'a'));
  for (const char* bad : {"", "   ", "@@", "oc@to", "oc_to", "oc.to", "océ", "bad name!",
                          "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa" /* 40 */})
    EXPECT_EQ(clean_user_name(bad), std::nullopt) << bad;
}

json::Json repo(std::string name, bool fork = false) {
  return {{"name", std::move(name)},
          {"fork", fork},
          {"language", "C++"},
          {"description", "does things"},
          {"pushed_at", "2024-05-01T10:00:00Z"}};
}

class GithubFetch : public ::testing::Test {
 protected:
  GithubFetch() {
    // Repo names reach the README path percent-encoded: "a b/..?x" as a%20b%2F..%3Fx, and ".." as
    // %2E%2E. Each name therefore stays one path segment, and any other path gets 404.
    peer_.set_responder([this](const RecordedRequest& r) {
      if (r.target == "/users/u/repos?sort=pushed&per_page=12")
        return Reply::text(200, "OK", json::dump_compact(list_));
      if (r.target == "/repos/u/r1/readme") return Reply::text(200, "OK", "# r1\nhello");
      if (r.target == "/repos/u/long/readme") return Reply::text(200, "OK", long_readme_);
      if (r.target == "/repos/u/a%20b%2F..%3Fx/readme") return Reply::text(200, "OK", "encoded");
      if (r.target == "/repos/u/%2E%2E/readme") return Reply::text(200, "OK", "dots");
      return Reply::text(404, "Not Found", R"({"message":"Not Found"})");
    });
  }
  std::expected<std::string, AppError> fetch(std::string_view user = "u") {
    return github_fetch(user, peer_.url());
  }

  FakeHttpPeer peer_;
  json::Json list_ = json::Json::array();
  std::string long_readme_;
};

TEST_F(GithubFetch, DigestOfTheFirstSixNonForks) {
  std::string readme;
  for (int i = 0; i < 3000; ++i) readme += "é";
  long_readme_ = readme;
  // Three forks, a bare number and an entry with a numeric name are all skipped before the first
  // usable repo.
  list_ = {repo("f1", true), repo("f2", true), repo("f3", true), 7, json::Json{{"name", 5}}};
  list_.push_back(repo("r1"));
  json::Json bare = {{"name", "bare"}, {"language", nullptr}, {"description", nullptr}};
  list_.push_back(bare);
  list_.push_back(repo("long"));
  list_.push_back(repo("a b/..?x"));
  list_.push_back(repo(".."));
  list_.push_back(repo("sixth"));
  // That leaves seven non-fork repos. Only the first six are digested, so "seventh" never appears.
  list_.push_back(repo("seventh"));

  auto digest = fetch(" @u");
  ASSERT_TRUE(digest) << digest.error().display();
  const std::string line = " — C++ · last push 2024-05-01T10:00:00Z\ndoes things\n";
  std::string cut;
  for (int i = 0; i < 2500; ++i) cut += "é";
  // "bare" shows "?" for its null language and empty text for its missing push time and
  // description. Its README and that of "sixth" get 404, which leaves out the README part. The
  // 3000 "é" README is cut to 2500.
  EXPECT_EQ(*digest, "## r1" + line + "README (may be truncated):\n# r1\nhello\n\n" +
                         "## bare — ? · last push \n\n\n" + "## long" + line +
                         "README (may be truncated):\n" + cut + "\n\n" + "## a b/..?x" + line +
                         "README (may be truncated):\nencoded\n\n" + "## .." + line +
                         "README (may be truncated):\ndots\n\n" + "## sixth" + line + "\n");

  auto requests = peer_.requests();
  // "bare" and "sixth" are still requested, so 1 list request + 6 README requests = 7.
  ASSERT_EQ(requests.size(), 7u);  // the list and six read-mes, one after another
  EXPECT_EQ(requests[0].header("user-agent"), "tavik-interview-copilot");
  EXPECT_EQ(requests[0].header("accept"), "*/*");
  EXPECT_EQ(requests[1].header("accept"), "application/vnd.github.raw+json");
  EXPECT_EQ(requests[1].header("user-agent"), "tavik-interview-copilot");
}

TEST_F(GithubFetch, FailuresNameTheUser) {
  EXPECT_EQ(fetch("bad name!").error().display(), "that doesn't look like a GitHub username");
  EXPECT_TRUE(peer_.requests().empty());

  // An all-fork list and a list that is not an array both give the no-repos error, and "@u" is
  // reported as its cleaned name "u".
  list_ = {repo("a", true), repo("b", true)};
  EXPECT_EQ(fetch().error().display(), "no public non-fork repos found for 'u'");
  list_ = json::Json::object();
  EXPECT_EQ(fetch("@u").error().display(), "no public non-fork repos found for 'u'");
  // A failed list request reports the HTTP status and the cleaned user name.
  EXPECT_EQ(fetch("nobody").error().display(), "GitHub: HTTP 404 Not Found for user 'nobody'");
}

}  // namespace
}  // namespace tolm::provision

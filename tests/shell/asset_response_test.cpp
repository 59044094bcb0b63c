/*
 * These tests check resolve_asset, mime_for and decompress against a fixture table of
 * Brotli-compressed files, and against the embedded table. A request path is normalised and looked
 * up with fallbacks. The stored bytes are decompressed and checked against the declared plain
 * size. HTML responses carry a content security policy, and the index page's policy adds hashes of
 * its scripts.
 */
#include "shell/asset_response.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/paths.h"
#include "web/config.h"

namespace tolm::web {
const AssetTable& fixture_assets();
}

namespace tolm::shell {
namespace {

// If the file cannot be read, this returns a marker text instead of failing. A missing fixture
// then shows up as a readable mismatch in the comparison.
std::string fixture_file(const std::string& rel) {
  auto text = paths::read_file(std::string(TOLM_FIXTURE_DIR) + "/" + rel);
  return text.value_or("<missing " + rel + ">");
}

// Builds a CSP hash source: the SHA-256 digest of the bytes in standard base64, wrapped as
// 'sha256-…'. A 32-byte digest encodes to 44 characters plus the terminator, which fits in 64.
std::string sha256_source(const std::string& bytes) {
  unsigned char d[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[64];
  sodium_bin2base64(b64, sizeof b64, d, sizeof d, sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64) + "'";
}

TEST(AssetResponseTest, LookupOrderAndFallbacks) {
  const auto& table = web::fixture_assets();
  struct Case {
    std::string request;
    std::string key;
  };
  // Lookup order: an empty path or "/" means the index, a missing leading slash is added, and the
  // query and fragment are dropped. The exact key is tried first, then key + ".html", then key +
  // "/index.html", and finally the index page itself.
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"index.html", "/index.html"},
      {"/assets/app-1.css", "/assets/app-1.css"},
      {"/assets/app-1.js?v=2#x", "/assets/app-1.js"},
      {"/about", "/about.html"},      // + ".html"
      {"/docs", "/docs/index.html"},  // + "/index.html"
      {"/docs/", "/docs/index.html"},
      {"/no/such/file.png", "/index.html"},  // the page itself
      {"/assets", "/index.html"},
  };
  for (const auto& c : cases) {
    auto r = resolve_asset(table, c.request);
    ASSERT_TRUE(r) << c.request;
    EXPECT_EQ(r->key, c.key) << c.request;
    // The body must equal the file on disk; substr(1) drops the leading slash to form the fixture
    // path.
    EXPECT_EQ(r->body, fixture_file(c.key.substr(1))) << c.request;
  }
}

// The type comes from the extension of the last path segment. "/dir.d/file" has a dot only in its
// directory, so like LICENSE it falls back to octet-stream.
TEST(AssetResponseTest, ContentTypeByExtension) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/index.html", "text/html"},
      {"/assets/index-Cj5YeY3R.js", "text/javascript"},
      {"/assets/index-Bthxnzqd.css", "text/css"},
      {"/assets/inter-latin-wght-normal-Dx4kXJAl.woff2", "font/woff2"},
      {"/icon.png", "image/png"},
      {"/logo.svg", "image/svg+xml"},
      {"/data.json", "application/json"},
      {"/assets/LICENSE", "application/octet-stream"},
      {"/dir.d/file", "application/octet-stream"},
  };
  for (auto [path, mime] : cases) EXPECT_EQ(mime_for(path), mime) << path;
  auto font = resolve_asset(web::fixture_assets(), "/assets/font-1.woff2");
  ASSERT_TRUE(font);
  EXPECT_EQ(font->mime, "font/woff2");
  EXPECT_EQ(font->body, fixture_file("assets/font-1.woff2"));
}

// The index page's policy is kCsp plus a script-src list: 'self', the hash of the external script,
// then the hash of the inline script, in that order.
TEST(AssetResponseTest, HtmlCarriesThePolicyWithItsScriptHashes) {
  const auto& table = web::fixture_assets();
  auto page = resolve_asset(table, "/index.html");
  ASSERT_TRUE(page && page->csp);
  std::string want = std::string(web::config::kCsp) + "; script-src 'self' " +
                     sha256_source(fixture_file("assets/app-1.js")) + " " +
                     sha256_source("window.inline = 1;");
  EXPECT_EQ(*page->csp, want);
  // The size check also catches trailing bytes, such as a stray terminator, that a printed
  // comparison would hide.
  EXPECT_EQ(page->csp->size(), want.size());

  // Other HTML pages carry the plain policy; non-HTML files carry none.
  auto docs = resolve_asset(table, "/docs/");
  ASSERT_TRUE(docs && docs->csp);
  EXPECT_EQ(*docs->csp, web::config::kCsp);
  auto css = resolve_asset(table, "/assets/app-1.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(css->mime, "text/css");
  EXPECT_FALSE(css->csp);
}

// The fixture table holds seven entries. find matches exactly: it is case-sensitive, needs the
// leading slash, and finds nothing for an empty key.
TEST(AssetResponseTest, StoredBytesAreBrotliAndLookupIsExact) {
  const auto& table = web::fixture_assets();
  EXPECT_EQ(table.count(), 7u);
  const auto* e = table.find("/assets/app-1.js");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->plain_size, fixture_file("assets/app-1.js").size());
  EXPECT_EQ(table.find("/assets/app-1.JS"), nullptr);
  EXPECT_EQ(table.find("assets/app-1.js"), nullptr);
  EXPECT_EQ(table.find(""), nullptr);

  // A cut stream is refused rather than served half.
  std::vector<std::uint8_t> cut(e->compressed.begin(), e->compressed.end() - 2);
  web::AssetEntry broken{e->key, cut, e->plain_size};
  EXPECT_FALSE(decompress(broken));
  web::AssetEntry wrong_size{e->key, e->compressed, e->plain_size + 1};
  EXPECT_FALSE(decompress(wrong_size));
}

// This runs against the real embedded build, not the fixtures. "/" must resolve to an index
// containing the root element and a hashed script policy.
TEST(AssetResponseTest, EmbeddedPageHasItsIndex) {
  const auto& table = web::embedded_assets();
  auto page = resolve_asset(table, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->key, "/index.html");
  EXPECT_NE(page->body.find("id=\"root\""), std::string::npos);
  EXPECT_NE(page->csp->find("'sha256-"), std::string::npos);
}

}  // namespace
}  // namespace tolm::shell

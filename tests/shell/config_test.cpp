/*
 * Checks the compiled-in configuration against literal expectations: the window records, product
 * identity, content policy, icon size and updater settings. The record helper maps each
 * WindowConfig field to the key the page and window commands use, so the window comparisons read
 * as JSON. The updater check decodes the public-key setting with libsodium twice, first the whole
 * file and then its key line, to confirm its layout.
 */
#include "web/config.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "base/json.h"
#include "tests/support/release_mark.h"

namespace tolm::web::config {
namespace {

// The records as the page and the window commands rely on them, key by key.
json::Json record(const WindowConfig& w) {
  // Unset minimum sizes become JSON null, as the overlay record expects.
  auto opt = [](std::optional<int> v) { return v ? json::Json(*v) : json::Json(nullptr); };
  return {{"label", w.label},
          {"url", w.url},
          {"title", w.title},
          {"width", w.width},
          {"height", w.height},
          {"minWidth", opt(w.min_width)},
          {"minHeight", opt(w.min_height)},
          {"center", w.center},
          {"resizable", w.resizable},
          {"transparent", w.transparent},
          {"decorations", w.decorations},
          {"alwaysOnTop", w.always_on_top},
          {"skipTaskbar", w.skip_taskbar},
          {"visible", w.visible},
          {"focus", w.focus},
          {"focusable", w.focusable},
          {"shadow", w.shadow},
          {"contentProtected", w.content_protected},
          {"create", w.create}};
}

TEST(ConfigTest, WindowRecords) {
  // Exactly two windows are configured, main first and overlay second.
  auto ws = windows();
  ASSERT_EQ(ws.size(), 2u);
  EXPECT_EQ(record(ws[0]), json::Json::parse(R"({
    "label": "main", "url": "index.html", "title": "Tolm", "width": 420, "height": 600,
    "minWidth": 360, "minHeight": 480, "center": false, "resizable": true,
    "transparent": false, "decorations": true, "alwaysOnTop": false, "skipTaskbar": false,
    "visible": true, "focus": true, "focusable": true, "shadow": true,
    "contentProtected": true, "create": true})"));
  EXPECT_EQ(record(ws[1]), json::Json::parse(R"({
    "label": "overlay", "url": "index.html#overlay", "title": "Tolm Overlay", "width": 460,
    "height": 520, "minWidth": null, "minHeight": null, "center": true, "resizable": true,
    "transparent": true, "decorations": false, "alwaysOnTop": true, "skipTaskbar": true,
    "visible": false, "focus": true, "focusable": false, "shadow": false,
    "contentProtected": true, "create": true})"));
  // The pointer comparison requires window() to return an element of the same storage ws refers
  // to; an unknown label gives nullptr.
  EXPECT_EQ(window("overlay"), &ws[1]);
  EXPECT_EQ(window("region"), nullptr);
}

TEST(ConfigTest, IdentityPolicyIconAndUpdater) {
  EXPECT_EQ(kProductName, "Tolm");
  // The version must equal the build version that the test support reports.
  EXPECT_EQ(kVersion, test::build_version());
  EXPECT_EQ(kIdentifier, "software.tolm.app");
  EXPECT_EQ(kCsp,
            "default-src 'self'; img-src 'self' asset: data:; style-src 'self' 'unsafe-inline'; "
            "connect-src 'self'");
  // Only the icon's byte count is checked, not its pixels.
  EXPECT_EQ(default_window_icon().size(), 4096u);

  const auto& u = updater();
  EXPECT_TRUE(u.endpoints[0].ends_with("/tavik/releases/latest/download/latest.json"));
  EXPECT_TRUE(u.endpoints[0].starts_with("https://"));
  EXPECT_EQ(u.install_mode, "passive");
  // 152 base64 characters decode to at most 152 / 4 * 3 = 114 bytes, so a 152-byte buffer always
  // has room.
  ASSERT_EQ(u.pubkey.size(), 152u);
  // Base64 of a Minisign public-key file: a comment line naming the key id, then the key line
  // ("Ed", 8 bytes of key id, 32 bytes of Ed25519 key).
  std::string file(152, '\0');
  size_t len = 0;
  ASSERT_EQ(
      sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), u.pubkey.data(),
                        u.pubkey.size(), nullptr, &len, nullptr, sodium_base64_VARIANT_ORIGINAL),
      0);
  // len holds the decoded length; trimming to it keeps the unused zero bytes out of the line
  // search.
  file.resize(len);
  auto nl = file.find('\n');
  ASSERT_NE(nl, std::string::npos);
  EXPECT_TRUE(file.starts_with("untrusted comment: minisign public key "));
  std::string key_line = file.substr(nl + 1);
  // The key line must end in a newline, which is dropped before the second decode.
  ASSERT_TRUE(key_line.ends_with("\n"));
  key_line.pop_back();
  unsigned char key[64];
  size_t key_len = 0;
  ASSERT_EQ(sodium_base642bin(key, sizeof key, key_line.data(), key_line.size(), nullptr, &key_len,
                              nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  // 42 = 2 algorithm bytes + 8 key-id bytes + 32 key bytes.
  EXPECT_EQ(key_len, 42u);
  EXPECT_EQ(key[0], 'E');
  EXPECT_EQ(key[1], 'd');
}

}  // namespace
}  // namespace tolm::web::config

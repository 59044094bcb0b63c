/*
 * Answers requests for the app's own scheme from a table of Brotli-compressed assets.
 * resolve_asset strips any query or fragment, normalises the path and tries candidate keys in
 * order. It decompresses the first entry found, names its type with mime_for and, for HTML only,
 * attaches the policy header from csp_for.
 */
#include "shell/asset_response.h"

#include <brotli/decode.h>

#include <array>
#include <utility>

#include "web/config.h"

namespace tolm::shell {

std::string_view mime_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {".html", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain"},
      {".wasm", "application/wasm"},
  }};
  // Only the last path segment is searched for a dot, so "/a.b/file" has no extension and gets the
  // octet-stream type.
  auto slash = path.rfind('/');
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  // The extension keeps its dot and is compared case-sensitively: "x.tar.gz" yields ".gz" and
  // ".PNG" matches nothing.
  auto ext = name.substr(dot);
  for (const auto& [e, m] : kTypes)
    if (e == ext) return m;
  return "application/octet-stream";
}

std::string csp_for(const web::AssetTable& table, std::string_view page_key) {
  std::string csp(web::config::kCsp);
  // With no hashes the compiled policy is returned unchanged; otherwise each hash follows 'self',
  // separated by spaces.
  auto hashes = table.script_hashes(page_key);
  if (!hashes.empty()) {
    // A script-src of its own: 'self' keeps the page's module files allowed.
    csp += "; script-src 'self'";
    for (auto h : hashes) {
      csp += ' ';
      csp += h;
    }
  }
  return csp;
}

std::optional<std::string> decompress(const web::AssetEntry& entry) {
  // The buffer is sized to the recorded plain size and passed as the output capacity, so a stream
  // longer than that fails and a shorter one leaves size different from plain_size.
  std::string out(entry.plain_size, '\0');
  size_t size = out.size();
  auto rc = BrotliDecoderDecompress(entry.compressed.size(), entry.compressed.data(), &size,
                                    reinterpret_cast<std::uint8_t*>(out.data()));
  if (rc != BROTLI_DECODER_RESULT_SUCCESS || size != entry.plain_size) return std::nullopt;
  return out;
}

std::optional<AssetResponse> resolve_asset(const web::AssetTable& table, std::string_view path) {
  auto cut = path.find_first_of("?#");
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  std::string base(path);
  // For "/docs/", base stays "/docs/" and trimmed becomes "/docs", so the tries are "/docs/",
  // "/docs.html", "/docs/index.html", "/index.html".
  if (base.empty() || base == "/") base = "/index.html";
  if (!base.starts_with('/')) base.insert(0, "/");
  std::string trimmed = base;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();

  const std::array<std::string, 4> candidates = {base, trimmed + ".html", trimmed + "/index.html",
                                                 "/index.html"};
  for (const auto& key : candidates) {
    const auto* entry = table.find(key);
    if (!entry) continue;
    auto body = decompress(*entry);
    // A key that exists but does not decompress ends the lookup; later candidates are not tried.
    if (!body) return std::nullopt;
    AssetResponse r;
    r.key = key;
    r.body = std::move(*body);
    r.mime = std::string(mime_for(key));
    if (r.mime == "text/html") r.csp = csp_for(table, key);
    return r;
  }
  return std::nullopt;
}

}  // namespace tolm::shell

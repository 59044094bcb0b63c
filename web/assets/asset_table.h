#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

// A read-only table of the page's files, generated at build time: Brotli-compressed bytes keyed
// by path with a leading "/", in a perfect-hash layout (one hash and one key comparison per
// lookup, no allocation), plus the script hashes each HTML page needs in its CSP.
namespace tolm::web {

struct AssetEntry {
  std::string_view key;  // empty: unused slot
  std::span<const std::uint8_t> compressed;
  std::size_t plain_size = 0;
};

struct PageHashes {
  std::string_view page;                     // "/index.html"
  std::span<const std::string_view> hashes;  // "'sha256-…'" each
};

// FNV-1a over the key, started from the seed; shared by the generator and the lookup.
constexpr std::uint64_t asset_hash(std::uint64_t seed, std::string_view key) {
  std::uint64_t h = 0xcbf29ce484222325ULL ^ (seed * 0x9e3779b97f4a7c15ULL);
  for (unsigned char c : key) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  h ^= h >> 29;
  return h;
}

struct AssetTable {
  std::span<const AssetEntry> slots;  // size is a power of two
  std::uint64_t seed = 0;
  std::span<const PageHashes> pages;

  const AssetEntry* find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    const auto& e = slots[asset_hash(seed, key) & (slots.size() - 1)];
    return (!e.key.empty() && e.key == key) ? &e : nullptr;
  }

  std::span<const std::string_view> script_hashes(std::string_view page) const {
    for (const auto& p : pages)
      if (p.page == page) return p.hashes;
    return {};
  }

  std::size_t count() const {
    std::size_t n = 0;
    for (const auto& e : slots) n += e.key.empty() ? 0 : 1;
    return n;
  }
};

// The page built into the executable.
const AssetTable& embedded_assets();

}  // namespace tolm::web

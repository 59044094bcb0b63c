// The release manifest, the versions in it and the version a signature vouches for. Versions decide
// whether an update is offered, so their order is checked too: any two compare in opposite ways
// from either side.
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/seeds.h"
#include "shell/updater.h"

namespace {

namespace updater = tolm::shell::updater;

// Swaps less and greater and keeps equal, so for a consistent order compare(a, b) equals
// reversed(compare(b, a)) for every pair.
std::strong_ordering reversed(std::strong_ordering o) {
  return o == std::strong_ordering::less      ? std::strong_ordering::greater
         : o == std::strong_ordering::greater ? std::strong_ordering::less
                                              : o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The manifest is read against a running version of 0.4.1, and the offered version is checked
  // only when the read succeeds and yields an entry. So same.json and older.json must yield none,
  // or the check aborts.
  if (auto found = updater::read_manifest(text, "0.4.1"); found && *found) {
    // Offered: its version reads and is newer than the running one.
    auto offered = updater::parse_version((*found)->version);
    if (!offered || updater::compare(*offered, *updater::parse_version("0.4.1")) !=
                        std::strong_ordering::greater)
      std::abort();
  }

  (void)updater::signed_version(text);

  // The input is split at its first line feed into two versions: "1.0.0-rc.10\n1.0.0-rc.9" gives a
  // = 1.0.0-rc.10 and b = 1.0.0-rc.9. With no line feed the whole text is a, and b is the same.
  const auto nl = text.find('\n');
  const auto a = updater::parse_version(text.substr(0, nl));
  const auto b = nl == std::string_view::npos ? a : updater::parse_version(text.substr(nl + 1));
  // Reflexive: a version compares equal to itself.
  if (a && updater::compare(*a, *a) != std::strong_ordering::equal) std::abort();
  // Antisymmetric: swapping the operands flips less and greater and keeps equal.
  if (a && b && updater::compare(*a, *b) != reversed(updater::compare(*b, *a))) std::abort();
  return 0;
}

namespace tolm::fuzz {

// Seeds cover a newer, an equal and an older version, a missing platform, null and mistyped
// fields, a leading zero, a non-object and duplicate members. They also cover a signature's
// trusted comment line and version pairs that differ in prerelease identifiers or sit at the
// largest 64-bit unsigned value and one past it.
std::vector<Seed> seeds() {
  const std::string entry =
      R"({"url":"https://example.invalid/tolm-0.4.2","signature":"dW50cnVzdGVk"})";
  return {
      {"newer.json", R"({"version":"0.4.2","notes":"Fixes","pub_date":"2025-12-15T00:00:00Z",)"
                     R"("platforms":{"linux-x86_64":)" +
                         entry + "}}"},
      {"v-prefix.json",
       R"({"version":"v1.0.0-rc.1+build.7","platforms":{"linux-x86_64":)" + entry + "}}"},
      {"same.json", R"({"version":"0.4.1","platforms":{}})"},
      {"older.json", R"({"version":"0.3.9","platforms":{"linux-x86_64":)" + entry + "}}"},
      {"no-platform.json", R"({"version":"0.5.0","platforms":{"windows-x86_64":)" + entry + "}}"},
      {"null-fields.json", R"({"version":"0.5.0","notes":null,"platforms":{"linux-x86_64":)"
                           R"({"url":null,"signature":1}}})"},
      {"bad-version.json", R"({"version":"01.2.3","platforms":{}})"},
      {"array.json", R"([{"version":"9.9.9"}])"},
      {"duplicate.json", R"({"version":"0.4.2","version":"0.4.3"})"},
      {"trusted-comment.txt", "timestamp:1765756800\tversion:0.4.2 file:tolm"},
      {"versions.txt", "1.0.0-alpha.1\n1.0.0-alpha.beta"},
      {"versions-numeric.txt", "1.0.0-rc.10\n1.0.0-rc.9"},
      {"versions-long.txt", "18446744073709551615.0.0\n18446744073709551616.0.0"},
  };
}

}  // namespace tolm::fuzz

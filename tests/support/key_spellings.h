#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

// An API key with the characters that escaping changes, and the spellings in which a provider
// may quote it back: as JSON writes it, percent-encoded in either case, as HTML writes it, and
// one inside another.
namespace tolm::test {

inline constexpr const char* kSpelledKey = "sk-live/0123+abc=def";

struct KeySpelling {
  const char* name;
  std::string text;
};

inline std::vector<KeySpelling> key_spellings() {
  std::string every_char_escaped, every_char_percent;
  for (const char* c = kSpelledKey; *c; ++c) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(*c));
    every_char_escaped += buf;
    std::snprintf(buf, sizeof buf, "%%%02X", static_cast<unsigned char>(*c));
    every_char_percent += buf;
  }
  return {
      {"as it is", kSpelledKey},
      {"JSON's escaped slash", R"(sk-live\/0123+abc=def)"},
      {"JSON \\u escapes, lower-case hex", every_char_escaped},
      {"JSON \\u escapes, upper-case hex", R"(\u0073\u006B-live\u002F0123\u002Babc\u003Ddef)"},
      {"percent-encoded, upper-case hex", "sk-live%2F0123%2Babc%3Ddef"},
      {"percent-encoded, lower-case hex", "sk-live%2f0123%2babc%3ddef"},
      {"every character percent-encoded", every_char_percent},
      {"HTML character references", "sk-live&#47;0123&#x2b;abc&equals;def"},
      {"percent-encoded, then JSON-escaped", R"(sk-live\u00252F0123\u00252Babc\u00253Ddef)"},
  };
}

}  // namespace tolm::test

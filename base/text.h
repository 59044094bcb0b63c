#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

// Unicode helpers over UTF-8 text. Functions taking `std::string_view` expect valid UTF-8 unless
// they say otherwise; `from_utf8_lossy` is the way in for untrusted bytes.
namespace tolm::text {

inline constexpr char32_t kReplacement = 0xFFFD;

// Decodes one scalar value at `pos` and advances it past the maximal ill-formed subpart (which
// decodes as U+FFFD), so every byte sequence makes progress.
char32_t next_char(std::string_view s, std::size_t& pos, bool* valid = nullptr);
void append_utf8(std::string& out, char32_t c);

bool is_valid_utf8(std::string_view bytes);
// Valid UTF-8 with one U+FFFD for each maximal invalid subpart.
std::string from_utf8_lossy(std::string_view bytes);

bool is_white_space(char32_t c);  // the Unicode White_Space property
bool is_alphabetic(char32_t c);   // the Alphabetic property
bool is_numeric(char32_t c);      // general categories Nd, Nl and No
bool is_uppercase(char32_t c);    // the Uppercase property

std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);
std::string_view trim_end(std::string_view s);

std::size_t char_count(std::string_view s);
// The first `n` scalar values of `s` (all of it when shorter).
std::string_view str_prefix_chars(std::string_view s, std::size_t n);

// The lines of `text`: split at LF, one CR removed at each line's end, no final empty line after
// a closing LF.
std::vector<std::string_view> split_lines(std::string_view text);

// Full, locale-independent lower-casing (one character may become several).
std::string to_lower(std::string_view s);

inline constexpr std::string_view kHiddenKey = "[key hidden]";
// `bytes` (any bytes) with every occurrence of `secret` replaced by kHiddenKey; white space
// around the secret is not part of it, and a blank one hides nothing. When the bytes were `cut`
// short, a start of the secret at their very end is hidden too.
std::string hide_secret(std::string_view bytes, std::string_view secret, bool cut = false);

}  // namespace tolm::text

#pragma once

#include <string>
#include <string_view>

// Text that arrives in chunks which may cut a character in two: the bytes of a UTF-8 sequence
// split between chunks, or a surrogate pair whose halves came in separate chunks as escapes
// (kept in their three-byte form, see json::ParseOptions::keep_lone_surrogates). Each chunk
// comes out as valid UTF-8; the start of a cut character is held back until its rest arrives,
// and what can never become a character reads as U+FFFD.
namespace tolm::text {

class ChunkDecoder {
 public:
  std::string push(std::string_view chunk);
  // What is still held back, as U+FFFD; nothing is held afterwards.
  std::string finish();
  bool holding() const { return !held_.empty(); }

 private:
  std::string held_;
};

}  // namespace tolm::text

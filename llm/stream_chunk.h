#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The reader of one chat stream data line. Strict like the rest of our JSON reading (one value,
// only JSON white space around it, duplicate listed keys refused, wrong types refused), but it
// keeps only the fields the stream acts on, so it runs once per token without building a tree.
namespace tolm::llm {

struct Delta {
  std::optional<std::string> content{};
  std::optional<std::string> reasoning{};
  std::optional<std::string> reasoning_content{};
};

struct StreamChoice {
  Delta delta{};
  std::optional<std::string> finish_reason{};
};

struct StreamChunk {
  std::size_t choice_count = 0;
  StreamChoice first{};  // meaningful when choice_count > 0; later choices are read and dropped
};

// Nothing when the payload is not a readable chunk: not JSON, trailing text, "choices" or a
// choice's "delta" missing, a wrong type, a listed key twice in one object. Texts keep the bytes
// of the payload, invalid ones included, and lone surrogate escapes in their three-byte form.
std::optional<StreamChunk> read_stream_chunk(std::string_view payload);

// The same for the first bytes of a payload too long to hold whole: the JSON text is closed
// where it was cut (a text inside it ends there, without an escape or a character left
// unfinished; anything else unfinished is dropped) and read as above.
std::optional<StreamChunk> read_cut_stream_chunk(std::string_view head);

}  // namespace tolm::llm

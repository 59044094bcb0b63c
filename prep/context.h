#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

// Context documents: the résumé, job description, notes, prep pack and numbers that answers and
// transcription draw on. Each lives in memory and as `<app-data>/context/<kind>.txt`.
namespace tolm::prep {

// The kinds, in the order start-up loads them. Compared byte for byte.
inline constexpr std::array<std::string_view, 5> kContextKinds = {"resume", "jd", "notes", "prep",
                                                                  "metrics"};
bool is_context_kind(std::string_view kind);

// A stored document holds at most this many characters.
inline constexpr std::size_t kContextMaxChars = 120'000;
// An imported file larger than this is refused before it is read.
inline constexpr std::uintmax_t kContextFileMaxBytes = 64ull << 20;

// `<app-data>/context/<kind>.txt`, creating the `context` folder (a failure there is ignored).
// Nothing for a text that is not a kind, and nothing when the app-data folder is unknown.
std::optional<std::filesystem::path> context_file_path(std::string_view kind);

// Every non-empty, readable, valid UTF-8 context file, as stored (not trimmed or cut).
std::map<std::string, std::string> load_context_documents();

// Writes or deletes a kind's file; failures are ignored (the in-memory document still counts).
void write_context_file(std::string_view kind, std::string_view document);
void remove_context_file(std::string_view kind);

// Blocking. The cleaned text of a .txt, .md, .pdf or .docx file named by `path`, which may carry
// blanks and double quotes around it (as pasted). A Word file is read only as far as the stored
// document reaches: `finish_document` gives the same as for the whole text. Errors are context
// errors.
Result<std::string> read_context_file(std::string_view path);

// Runs of white space inside a line become one space, white space after a line break goes, and
// at most two line breaks follow each other.
std::string squeeze_whitespace(std::string_view text);

// The same over a text that comes in pieces, each of whole characters.
class WhitespaceSqueezer {
 public:
  // Appends the squeezed `piece` to `out`; answers how many characters other than white space it
  // appended (squeezing and tidying never drop those).
  std::size_t feed(std::string_view piece, std::string& out);

 private:
  std::size_t breaks_ = 0;  // line breaks since the last other character
  std::size_t spaces_ = 0;  // other white space since then or since the last line break
};
// Trims every line, drops empty lines at both ends and folds each run of them into one.
std::string tidy_lines(std::string_view text);
// What is stored of an imported text: tidied and cut to `kContextMaxChars` characters.
std::string finish_document(std::string_view text);

}  // namespace tolm::prep

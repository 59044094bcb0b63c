#pragma once

#include <cstddef>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "assist/answer_state.h"

// The two blocks of the answer system message that carry what is known about this candidate
// (the context documents and the persona) and this interview (the digest notes and the coding
// exercise just solved).
namespace tolm::assist {

// Context documents by kind ("resume", "jd", "notes", "prep", "metrics"), as kept in the state.
using ContextDocuments = std::map<std::string, std::string>;

struct ContextKind {
  std::string_view kind;
  std::string_view heading;
  std::string_view instruction;
};

// The kinds in the order they enter the block: what outranks what comes first.
std::span<const ContextKind> context_kinds();

// Once fewer characters than this remain of the budget, no further document is added.
inline constexpr std::size_t kContextStopBelow = 500;
inline constexpr std::string_view kTruncationMarker = "\n…[truncated to fit the model's context]";
// Closes the data block of each document.
inline constexpr std::string_view kDataFenceEnd = ">>>";

inline constexpr std::string_view kNotesHeader =
    "\n\nINTERVIEW SO FAR — accumulated notes on this session's earlier answers:\n";
inline constexpr std::string_view kNotesFooter =
    "\nStay consistent with every claim above. Prefer a project or story NOT already listed; if "
    "the question forces a reuse, keep its details exactly consistent with what was already said.";
inline constexpr std::string_view kExerciseHeader =
    "\n\nACTIVE CODING EXERCISE — the candidate just solved this on screen. Follow-up questions "
    "about edge cases, complexity, approach, brute force, trade-offs or alternatives refer to THIS "
    "problem and THIS code:\n";

// The documents, each fenced as data under its heading, within `budget` characters of document
// text (headings, fences, instructions, the marker and the persona do not count), then the
// trimmed persona. A document is cut at most once and is then the last one.
std::string build_context_block(const ContextDocuments& documents, std::string_view persona,
                                std::size_t budget);
// The same over the state's documents, holding their lock for the whole build.
std::string build_context_block(AnswerState& state, std::string_view persona, std::size_t budget);

// The digest notes between their header and footer, then the exercise under its header; each
// only when not empty.
std::string build_session_memory_block(std::string_view notes, std::string_view exercise);

}  // namespace tolm::assist

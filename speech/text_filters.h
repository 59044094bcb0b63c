#pragma once

#include <string>
#include <string_view>
#include <vector>

// Tests that drop transcribed text which is not speech: sound labels, symbols, and the
// recogniser repeating its own prompt.
namespace tolm::speech {

// True for an empty text, a text wrapped in (), ** or [], or one without a letter or digit.
bool is_non_speech_text(std::string_view text);

// True when the text only repeats short phrases and label words of the prompt.
bool is_prompt_echo(std::string_view text, std::string_view prompt);

// Lower-cased runs of letters and digits, in order.
std::vector<std::string> split_words(std::string_view text);

// The 1- to 3-word phrases of a prompt, split at "," and "." after any "label:".
std::vector<std::vector<std::string>> prompt_phrases(std::string_view prompt);

}  // namespace tolm::speech

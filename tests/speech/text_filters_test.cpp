/*
 * Table tests for the transcript text filters: spotting text with no speech in it, splitting text
 * into lowercase words, taking key phrases out of a prompt, and telling whether a transcript only
 * repeats its prompt.
 */
#include "speech/text_filters.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolm::speech {
namespace {

using Words = std::vector<std::string>;

// Text is non-speech when it has no letter or numeric character in any script, or when it is
// wholly wrapped in a matching pair of brackets, parentheses or asterisks. An unclosed or
// mismatched pair, or speech after the pair, counts as speech.
TEST(TextFilters, NonSpeechText) {
  struct Case {
    const char* text;
    bool non_speech;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"[BLANK_AUDIO]", true},
      {"(applause)", true},
      {"*cough*", true},
      {"*", true},
      {"(", true},  // no letter or digit
      {"♪ ♪", true},
      {"...", true},
      {"- - -", true},
      {"(laughs) okay so", false},
      {"[Music is playing", false},
      {"(hello]", false},
      {" (applause)", false},  // taken as it comes: the caller trims
      {"Élan", false},
      {"42", false},
      {"١٢٣", false},  // Arabic-Indic digits
      {"½", false},    // a numeric character that is no digit
      {"ok.", false},
      {"日本語", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_non_speech_text(c.text), c.non_speech) << c.text;
}

// Words are runs of letters and digits, lowercased by Unicode rules. Apostrophes, dashes, plus
// signs and spaces all split words, and ß is left as it is.
TEST(TextFilters, SplitWords) {
  struct Case {
    const char* text;
    Words words;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"  ,. ", {}},
      {"Hello, WORLD! it's 42", {"hello", "world", "it", "s", "42"}},
      {"ÉCOLE straße", {"école", "straße"}},
      {"naïve—café", {"naïve", "café"}},
      {"C++ and k8s", {"c", "and", "k8s"}},
      {"x\xff"
       "y",
       {"x", "y"}},  // a broken byte separates like any other non-letter
  };
  for (const auto& c : cases) EXPECT_EQ(split_words(c.text), c.words) << c.text;
}

// Phrases come from the text after the last colon, or the whole text when there is none, split at
// commas and full stops. Empty parts and parts of four or more words are dropped.
TEST(TextFilters, PromptPhrases) {
  struct Case {
    const char* prompt;
    std::vector<Words> phrases;
  };
  const std::vector<Case> cases = {
      {"Key terms: load balancer, cache, queue, shard.",
       {{"load", "balancer"}, {"cache"}, {"queue"}, {"shard"}}},
      {"We discuss system design in depth today, cache.", {{"cache"}}},
      {"a: b: c d, e", {{"c", "d"}, {"e"}}},
      {"one,,two. .three four five", {{"one"}, {"two"}, {"three", "four", "five"}}},
      {"Topics: we talk about scaling", {}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_phrases(c.prompt), c.phrases) << c.prompt;
}

// In these cases a text echoes when the prompt's phrases together with label words such as key,
// terms, topics and names make up its words. Each phrase counts once, and a multiword phrase only
// counts with its words in order. Two distinct phrases fall short, and falling under half of the
// words rules an echo out. A text of label words alone echoes a non-empty prompt.
TEST(TextFilters, PromptEcho) {
  const char* kPrompt = "Key terms: load balancer, cache, queue, shard.";
  struct Case {
    const char* name;
    const char* text;
    const char* prompt;
    bool echo;
  };
  const std::vector<Case> cases = {
      {"phrases make up the text", "load balancer, cache, queue", kPrompt, true},
      {"phrases inside real speech", "we put a cache in front of the queue", kPrompt, false},
      {"only label words", "Key terms.", kPrompt, true},
      {"four phrases, but under half of the words",
       "cache queue shard and then we talked about the load balancer for a long time", kPrompt,
       false},
      {"label words count towards the half", "Key terms cache queue shard", kPrompt, true},
      {"case and punctuation do not matter", "LOAD Balancer! Cache? QUEUE...", kPrompt, true},
      {"a phrase repeated in the text counts once", "cache cache queue", kPrompt, false},
      {"a phrase listed twice in the prompt counts once", "cache queue",
       "Key terms: cache, cache, queue.", false},
      {"a clause of four words is no phrase", "we talk about scaling cache queue",
       "Topics: we talk about scaling, cache, queue.", false},
      {"an empty prompt never echoes", "cache queue shard", "", false},
      {"an empty prompt never echoes, even label words", "key terms", "", false},
      {"an empty text is no echo", "", kPrompt, false},
      {"a text without words is no echo", "...", kPrompt, false},
      {"label words echo a prompt without phrases", "topics names",
       "We discuss system design in depth today.", true},
      {"no phrases, no echo", "we discuss", "We discuss system design in depth today.", false},
      {"a two-word phrase must appear in order", "balancer load cache queue", kPrompt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_prompt_echo(c.text, c.prompt), c.echo);
  }
}

}  // namespace
}  // namespace tolm::speech

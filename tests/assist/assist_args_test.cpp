/*
 * Tests how assist_generate reads its arguments. The real dispatcher path is used, so results come
 * out as the command would receive them, including the dispatcher's error prefix. Both the object
 * form with named keys and the positional array form with 22 slots are covered. The tests check
 * the exact refusal texts, the defaults and the accepted variations, and they confirm that both
 * forms yield equal AssistArgs. kRequired and object_with build a minimal valid object, and one
 * extra key is added to it for each case.
 */
#include "assist/assist_args.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "app/commands/commands.h"
#include "app/dispatcher.h"
#include "tests/support/fake_shell.h"

namespace tolm::assist {
namespace {

// Every key the object form needs, plus an empty cloudModel. Any case built on this differs only
// in the key it adds.
constexpr std::string_view kRequired =
    R"("question":"q","mode":"cloud","localBaseUrl":"http://127.0.0.1:11434/v1",)"
    R"("localFastModel":"fast","localDeepModel":"deep","cloudProvider":"groq","cloudModel":"")";

// The request as the dispatcher hands it to the command: read through the real argument path,
// so refusals carry the dispatcher's wrapping.
std::expected<AssistArgs, std::string> read_call(std::string_view payload) {
  auto args = json::parse_strict(payload);
  // A malformed test payload is reported under its own prefix so it cannot pass for a refusal from
  // the command.
  if (!args) return std::unexpected("bad test JSON: " + args.error().display());
  // Each call gets a fresh fake shell and application, so no call can see state left by another.
  test::FakeShell shell;
  app::Application app;
  app.bind(shell);
  const auto table = app::commands::command_table();
  // find_command's result is used as an index into the same table.
  const auto& command = table[*app::find_command(table, "assist_generate")];
  // The request enters as if sent from the "main" window, without a raw body.
  auto in = app::produce_inputs(command, app, *args, /*raw_body=*/false, "main", {});
  if (!in) return std::unexpected(in.error().display());
  // Refusals from read_assist_args come back wrapped as "invalid args `args` for command
  // `assist_generate`: …", and the cases below compare against that wrapping.
  auto read = in->read_record("args", read_assist_args);
  if (!read) return std::unexpected(read.error().display());
  return std::move(*read);
}

// For example, object_with(R"("silent":true)") gives {"args":{…,"cloudModel":"","silent":true}}.
// An empty extra adds nothing, not even a comma.
std::string object_with(std::string_view extra) {
  std::string s = "{\"args\":{" + std::string(kRequired);
  if (!extra.empty()) s += "," + std::string(extra);
  return s + "}}";
}

TEST(AssistArgs, RefusalTexts) {
  const std::string prefix = "invalid args `args` for command `assist_generate`: ";
  struct Case {
    std::string payload;
    std::string error;  // after the prefix
  };
  // Arrays that are too short name the 22-element struct, while arrays that are too long say
  // "expected fewer elements". Mode accepts a variant name or a map with one key whose value is
  // null. Variant names are case-sensitive, so "Cloud" and "Technical" are refused.
  const Case cases[] = {
      {R"({"args":{"mode":"cloud"}})", "missing field `question`"},
      // Only the first missing field, in field order.
      {R"({"args":{"mode":"cloud","localBaseUrl":"u","localFastModel":"f","localDeepModel":"d",)"
       R"("cloudProvider":"p"}})",
       "missing field `question`"},
      {R"({"args":{"question":"q","mode":"auto","localBaseUrl":"u","localFastModel":"f",)"
       R"("localDeepModel":"d"}})",
       "missing field `cloudProvider`"},
      {R"({"args":["q","cloud"]})",
       "invalid length 3, expected struct AssistArgs with 22 elements"},
      {R"({"args":["q"]})", "invalid length 1, expected struct AssistArgs with 22 elements"},
      {R"({"args":[]})", "invalid length 0, expected struct AssistArgs with 22 elements"},
      {R"({"args":["q","cloud",null,"u","f","d","p"]})",
       "invalid length 7, expected struct AssistArgs with 22 elements"},
      {R"({"args":["q","cloud",null,"u","f","d","p","m",[],"",null,[],false,false,false,[],"",)"
       R"(false,false,false,false,false,1]})",
       "invalid length 23, expected fewer elements in array"},
      // A bad element is reported before the array's excess length.
      {R"({"args":["q","cloud",null,"u","f","d","p","m",[],"",null,[],false,false,false,[],"",)"
       R"(false,false,false,false,0,1]})",
       "invalid type: integer `0`, expected a boolean"},
      {R"({"args":null})", "invalid type: null, expected struct AssistArgs"},
      {R"({"args":"q"})", "invalid type: string \"q\", expected struct AssistArgs"},
      {object_with(R"("answerMode":"")"),
       "unknown variant ``, expected one of `behavioral`, `technical`, `system-design`"},
      {object_with(R"("answerMode":"Technical")"),
       "unknown variant `Technical`, expected one of `behavioral`, `technical`, `system-design`"},
      {object_with(R"("silent":null)"), "invalid type: null, expected a boolean"},
      {object_with(R"("delivered":1.0)"), "invalid type: floating point `1.0`, expected a boolean"},
      {object_with(R"("persona":null)"), "invalid type: null, expected a string"},
      {object_with(R"("solveContext":["x"])"), "invalid type: sequence, expected a string"},
      // Keys are visited in byte order: "cloudBackups" < "mode" wherever they were written.
      {R"({"args":{"mode":"Cloud","question":"q","cloudBackups":[1]}})",
       "invalid type: integer `1`, expected struct CloudSlot"},
      {R"({"args":{"mode":"Cloud","question":"q"}})",
       "unknown variant `Cloud`, expected one of `local`, `cloud`, `auto`"},
      {R"({"args":{"question":"q","mode":{"cloud":1}}})",
       "invalid type: integer `1`, expected unit"},
      {R"({"args":{"question":"q","mode":{}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"args":{"question":"q","mode":{"cloud":null,"local":null}}})",
       "invalid value: map, expected map with a single key"},
      {R"({"args":{"question":"q","mode":null}})", "invalid type: null, expected string or map"},
      {R"({"args":{"question":"q","mode":true}})",
       "invalid type: boolean `true`, expected string or map"},
      {object_with(R"("cloudBackups":null)"), "invalid type: null, expected a sequence"},
      {object_with(R"("cloudBackups":[["p","m","x"]])"),
       "invalid length 3, expected fewer elements in array"},
      {object_with(R"("cloudBackups":[{"provider":"p","model":2}])"),
       "invalid type: integer `2`, expected a string"},
      {object_with(R"("conversation":["q"])"),
       "invalid type: string \"q\", expected struct ConvPair"},
      {object_with(R"("conversation":[{"question":"a\"b\\c\nd\u0001","answer":7}])"),
       "invalid type: integer `7`, expected a string"},
      {object_with(R"("images":"png")"), "invalid type: string \"png\", expected a sequence"},
      {object_with(R"("images":["a",null])"), "invalid type: null, expected a string"},
  };
  // ASSERT stops at the first payload that is wrongly accepted. EXPECT then reports each
  // mismatched text with its payload.
  for (const auto& c : cases) {
    auto r = read_call(c.payload);
    ASSERT_FALSE(r) << c.payload;
    EXPECT_EQ(r.error(), prefix + c.error) << c.payload;
  }
}

TEST(AssistArgs, DescribesTheOffendingStringWithEscapes) {
  auto r = read_call(R"({"args":{"question":"q","mode":"a\"b\\c\nd\te\u0001é"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `args` for command `assist_generate`: unknown variant "
            "`a\"b\\c\nd\te\x01é`, expected one of `local`, `cloud`, `auto`");
  // The question holding the same characters is accepted. Only the integer mode is refused, and
  // the message does not mention the question.
  r = read_call(R"({"args":{"question":"a\"b\\c\nd\te\u0001é","mode":5}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `args` for command `assist_generate`: invalid type: integer `5`, "
            "expected string or map");
  // The same text is accepted as cloudModel, which is a string, but refused as silent, which needs
  // a boolean.
  r = read_call(R"({"args":{"question":"q","mode":"auto","cloudModel":"a\"b\\c\nd\te\u0001é",)"
                R"("localBaseUrl":"u","localFastModel":"f","localDeepModel":"d",)"
                R"("cloudProvider":"p","persona":"x","silent":"a\"b\\c\nd\te\u0001é"}})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "invalid args `args` for command `assist_generate`: invalid type: string "
            "\"a\\\"b\\\\c\\nd\\te\\u{1}é\", expected a boolean");
}

TEST(AssistArgs, DefaultsAndAcceptedForms) {
  // An empty extra gives the plain request that all the variants below are compared against.
  auto base = read_call(object_with(""));
  ASSERT_TRUE(base) << base.error();
  EXPECT_EQ(base->question, "q");
  EXPECT_EQ(base->mode, BackendMode::Cloud);
  EXPECT_EQ(base->local_base_url, "http://127.0.0.1:11434/v1");
  EXPECT_EQ(base->cloud_provider, "groq");
  EXPECT_FALSE(base->answer_mode);
  EXPECT_FALSE(base->prefer_deep);
  EXPECT_TRUE(base->cloud_backups.empty() && base->conversation.empty() && base->images.empty());
  EXPECT_TRUE(base->persona.empty() && base->solve_context.empty());
  EXPECT_FALSE(base->silent || base->bare || base->cloud_only || base->manual || base->prefetch ||
               base->speculative || base->chat || base->delivered);

  // Forms that read exactly like the plain request.
  for (std::string_view extra : {R"("answerMode":null)", R"("preferDeep":null)",
                                 R"("noSuchKey":[1,{"x":null}])", R"("cloudBackups":[])"}) {
    auto r = read_call(object_with(extra));
    ASSERT_TRUE(r) << extra << ": " << r.error();
    EXPECT_EQ(*r, *base) << extra;
  }

  // Backup slots and conversation pairs accept an object whose missing keys become "" and whose
  // unknown keys are ignored. They also accept a positional array of one or two strings.
  auto r = read_call(object_with(
      R"("answerMode":{"system-design":null},"preferDeep":false,"persona":"Be brief.",)"
      R"("cloudBackups":[{"provider":"openai"},["gemini"],["a","b"],{"model":"m","x":1}],)"
      R"("conversation":[{"question":"Q1","answer":"A1"},["Q2"]],"images":["AAA"],)"
      R"("silent":true,"bare":true,"cloudOnly":true,"solveContext":"int main(){}",)"
      R"("manual":true,"prefetch":true,"speculative":true,"chat":true,"delivered":true)"));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->answer_mode, InterviewMode::SystemDesign);
  EXPECT_EQ(r->prefer_deep, false);
  // For example, ["gemini"] becomes provider "gemini" with model "", and {"model":"m","x":1}
  // becomes provider "" with model "m".
  EXPECT_EQ(r->cloud_backups,
            (std::vector<CloudSlot>{{"openai", ""}, {"gemini", ""}, {"a", "b"}, {"", "m"}}));
  EXPECT_EQ(r->conversation, (std::vector<ConvPair>{{"Q1", "A1"}, {"Q2", ""}}));
  EXPECT_EQ(r->images, std::vector<std::string>{"AAA"});
  EXPECT_EQ(r->solve_context, "int main(){}");
  EXPECT_TRUE(r->silent && r->bare && r->cloud_only && r->manual && r->prefetch && r->speculative &&
              r->chat && r->delivered);

  // A mode written as the single-key map {"cloud":null} reads the same as the string "cloud". An
  // empty provider and an empty model are both accepted.
  auto mode = read_call(R"({"args":{"question":"q","mode":{"cloud":null},"localBaseUrl":"u",)"
                        R"("localFastModel":"f","localDeepModel":"d","cloudProvider":"",)"
                        R"("cloudModel":"","answerMode":"behavioral"}})");
  ASSERT_TRUE(mode) << mode.error();
  EXPECT_EQ(mode->mode, BackendMode::Cloud);
  EXPECT_EQ(mode->answer_mode, InterviewMode::Behavioral);
}

TEST(AssistArgs, PositionalFormMatchesTheObjectForm) {
  // Values sit in field order: question, mode, answerMode, the three local fields, cloudProvider,
  // cloudModel, cloudBackups, persona, preferDeep, conversation, silent, bare, cloudOnly, images,
  // solveContext, manual, prefetch, speculative, chat and delivered.
  auto by_position = read_call(
      R"({"args":["q","local","technical","u","f","d","p","m",[["x","y"]],"persona",true,)"
      R"([["Q","A"]],true,false,true,["img"],"ctx",true,false,true,false,true]})");
  auto by_key = read_call(
      R"({"args":{"question":"q","mode":"local","answerMode":"technical","localBaseUrl":"u",)"
      R"("localFastModel":"f","localDeepModel":"d","cloudProvider":"p","cloudModel":"m",)"
      R"("cloudBackups":[{"provider":"x","model":"y"}],"persona":"persona","preferDeep":true,)"
      R"("conversation":[{"question":"Q","answer":"A"}],"silent":true,"bare":false,)"
      R"("cloudOnly":true,"images":["img"],"solveContext":"ctx","manual":true,"prefetch":false,)"
      R"("speculative":true,"chat":false,"delivered":true}})");
  ASSERT_TRUE(by_position) << by_position.error();
  ASSERT_TRUE(by_key) << by_key.error();
  EXPECT_EQ(*by_position, *by_key);

  // Optional positions may be left out at the end; null at an optional position is absent.
  auto short_form = read_call(R"({"args":["q","auto",null,"u","f","d","p","m",[],"",null]})");
  ASSERT_TRUE(short_form) << short_form.error();
  EXPECT_EQ(short_form->mode, BackendMode::Auto);
  EXPECT_FALSE(short_form->answer_mode);
  EXPECT_FALSE(short_form->prefer_deep);
  EXPECT_FALSE(short_form->delivered);
}

}  // namespace
}  // namespace tolm::assist

#pragma once

#include <string_view>

// The fixed instructions of the answer prompt, in English, to the model. Each text brings its
// own leading separator: the system-message pieces a space, the memory-block rules two line
// feeds.
namespace tolm::assist {

extern const std::string_view kAnswerSystemPrompt;  // starts every system message
extern const std::string_view kStyleBehavioral;
extern const std::string_view kStyleTechnical;
extern const std::string_view kStyleSystemDesign;
extern const std::string_view kDrawRule;
extern const std::string_view kDrawStepsRule;
extern const std::string_view kReplyModeRules;     // defines the routing word of the reply
extern const std::string_view kReplyModeOverride;  // the previous answer was already spoken
extern const std::string_view kRoleFitRule;
extern const std::string_view kTypedChatRule;
extern const std::string_view kBareSystemPrompt;  // replaces the system message for problems

}  // namespace tolm::assist

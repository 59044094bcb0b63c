#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "solve/capture.h"

// What the screen commands make of a capture: its text read by Tesseract, or a PNG in base64.
// Both block; call them from a blocking job. Nothing is kept between calls.
namespace tolm::solve {

inline constexpr std::string_view kNoLanguagePack = "ocr: no OCR language pack installed";

// Tesseract's language names for the user's languages, most wanted first: LANGUAGE (a colon
// list), then LC_ALL, LC_MESSAGES and LANG; the C and POSIX locales read English. `getenv` is
// the environment to read.
std::vector<std::string> ocr_languages(const char* (*getenv)(const char*));
// The same from the process's environment.
std::vector<std::string> ocr_languages();

// One line of text per line the engine recognises, each followed by "\n"; empty when nothing
// was recognised. The engine speaks the first of `languages` whose data is installed.
Result<std::string> recognize_text(const ScreenCapture& capture,
                                   const std::vector<std::string>& languages);

// The capture as a PNG file (8-bit RGB), in memory.
Result<std::vector<std::uint8_t>> encode_png(const ScreenCapture& capture);

// Standard base64 with padding.
std::string base64(const std::vector<std::uint8_t>& bytes);
// The bytes of standard base64 text; nothing when it is not.
std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text);

}  // namespace tolm::solve

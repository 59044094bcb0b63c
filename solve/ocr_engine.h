#pragma once

#include <tesseract/capi.h>

#include <optional>
#include <string>

// Tesseract through its C interface, loaded on the first recognition rather than with the
// program. The engine brings OpenMP's runtime with it, which reads its wait policy once, when it
// loads; `ocr_threads_wait_passively` at the start of `main` is then already in the environment.
namespace tolm::solve {

struct OcrEngine {
  decltype(&TessBaseAPICreate) create;
  decltype(&TessBaseAPIDelete) destroy;
  decltype(&TessBaseAPISetVariable) set_variable;
  decltype(&TessBaseAPIInit2) init;
  decltype(&TessBaseAPISetImage) set_image;
  decltype(&TessBaseAPIRecognize) recognize;
  decltype(&TessBaseAPIGetIterator) iterator;
  decltype(&TessResultIteratorGetUTF8Text) utf8_text;
  decltype(&TessResultIteratorNext) next;
  decltype(&TessResultIteratorDelete) delete_iterator;
  decltype(&TessDeleteText) delete_text;
  decltype(&TessBaseAPIEnd) end;
};

// The engine's functions, or the reason it could not be loaded. Loaded once; kept for the
// process's life.
const OcrEngine* ocr_engine(std::string* error);

// Why the engine in the library named `library` cannot be used, or nothing when it can; what
// `ocr_engine` answers for the installed one (tests name a library that is not there).
std::optional<std::string> ocr_engine_unusable(const char* library);

// OCR's worker threads sleep while they wait for each other instead of spinning, unless the user
// chose a policy: spinning ones took a page from seconds to minutes on a busy machine. Call while
// the process has one thread, before the first recognition.
void ocr_threads_wait_passively();

}  // namespace tolm::solve

/*
 * Loads the Tesseract library at run time and resolves each C entry point that OcrEngine holds.
 * load opens the library, looks up every function and records the first one missing. ocr_engine
 * does this once for the installed library and keeps the result for the process's life.
 * ocr_engine_unusable loads a named library afresh only to report why it fails.
 * ocr_threads_wait_passively only sets an environment variable, so it must run before the library
 * loads.
 */
#include "solve/ocr_engine.h"

#include <dlfcn.h>

#include <cstdlib>

namespace tolm::solve {

namespace {

constexpr const char* kLibrary = "libtesseract.so.5";

struct Loaded {
  OcrEngine engine{};
  std::string error;
  bool ok = false;
};

template <typename F>
bool find(void* lib, const char* name, F& into, std::string& error) {
  into = reinterpret_cast<F>(::dlsym(lib, name));
  // Only the first missing symbol is named; later misses keep that message.
  if (!into && error.empty()) error = std::string("ocr: the text recognition engine lacks ") + name;
  return into != nullptr;
}

Loaded load(const char* library) {
  Loaded l;
  // Never closed: its threads and buffers may outlive any one recognition.
  void* lib = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (!lib) {
    // The package only recommends the engine: the program runs without it until screen text is
    // read, and then says what is missing.
    l.error =
        "ocr: reading screen text needs the Tesseract OCR engine, which is not installed "
        "(Debian packages libtesseract5 and tesseract-ocr-eng)";
    return l;
  }
  OcrEngine& e = l.engine;
  std::string& err = l.error;
  // Bitwise & rather than && makes every lookup run even after one fails, so each field ends up
  // set or null.
  l.ok = find(lib, "TessBaseAPICreate", e.create, err) &
         find(lib, "TessBaseAPIDelete", e.destroy, err) &
         find(lib, "TessBaseAPISetVariable", e.set_variable, err) &
         find(lib, "TessBaseAPIInit2", e.init, err) &
         find(lib, "TessBaseAPISetImage", e.set_image, err) &
         find(lib, "TessBaseAPIRecognize", e.recognize, err) &
         find(lib, "TessBaseAPIGetIterator", e.iterator, err) &
         find(lib, "TessResultIteratorGetUTF8Text", e.utf8_text, err) &
         find(lib, "TessResultIteratorNext", e.next, err) &
         find(lib, "TessResultIteratorDelete", e.delete_iterator, err) &
         find(lib, "TessDeleteText", e.delete_text, err) & find(lib, "TessBaseAPIEnd", e.end, err);
  return l;
}

}  // namespace

std::optional<std::string> ocr_engine_unusable(const char* library) {
  const Loaded loaded = load(library);
  if (loaded.ok) return std::nullopt;
  return loaded.error;
}

const OcrEngine* ocr_engine(std::string* error) {
  static const Loaded* loaded = new Loaded(load(kLibrary));  // never destroyed: see load()
  if (!loaded->ok) {
    if (error) *error = loaded->error;
    return nullptr;
  }
  return &loaded->engine;
}

void ocr_threads_wait_passively() {
  // The final 0 leaves a policy the user already set untouched.
  setenv("OMP_WAIT_POLICY", "PASSIVE", 0);
}

}  // namespace tolm::solve

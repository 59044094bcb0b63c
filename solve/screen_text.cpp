/*
 * Turns a screen capture into recognised text or an in-memory PNG, and converts bytes to and from
 * base64. ocr_languages maps the environment's language settings to Tesseract data names in order
 * of preference, each once; recognize_text loads the OCR engine, starts it with the first of those
 * names that succeeds, hands it the capture as packed RGB and collects its result line by line.
 * The engine's handles, iterators and strings are released through the engine's own functions by
 * unique_ptr deleters, and libpng's structures by PngWrite's destructor, so early returns free
 * them too.
 */
#include "solve/screen_text.h"

#include <fmt/format.h>
#include <png.h>
#include <sodium.h>

#include <array>
#include <cstdlib>
#include <memory>
#include <utility>

#include "solve/ocr_engine.h"

namespace tolm::solve {

namespace {

// Locale language (and territory, where the script differs) to Tesseract's data name.
struct LanguageName {
  std::string_view locale;
  std::string_view tesseract;
};
// Searched in order and the first match wins, so zh_TW and zh_HK must stay before zh:
// "zh_TW.UTF-8" stops at zh_TW and gives chi_tra, while "zh_CN" passes both and reaches zh, giving
// chi_sim.
constexpr std::array<LanguageName, 30> kLanguages{{
    {"zh_TW", "chi_tra"}, {"zh_HK", "chi_tra"}, {"zh", "chi_sim"}, {"en", "eng"}, {"de", "deu"},
    {"fr", "fra"},        {"es", "spa"},        {"it", "ita"},     {"pt", "por"}, {"nl", "nld"},
    {"sv", "swe"},        {"da", "dan"},        {"nb", "nor"},     {"no", "nor"}, {"fi", "fin"},
    {"pl", "pol"},        {"cs", "ces"},        {"sk", "slk"},     {"hu", "hun"}, {"ro", "ron"},
    {"tr", "tur"},        {"el", "ell"},        {"ru", "rus"},     {"uk", "ukr"}, {"bg", "bul"},
    {"hi", "hin"},        {"ja", "jpn"},        {"ko", "kor"},     {"ar", "ara"}, {"he", "heb"},
}};

// "de_DE.UTF-8@euro" -> "deu"; nothing for a language without a known name.
std::string_view tesseract_name(std::string_view locale) {
  if (locale == "C" || locale == "POSIX" || locale.starts_with("C.")) return "eng";
  for (const auto& l : kLanguages) {
    if (!locale.starts_with(l.locale)) continue;
    // A whole language or language_territory, never a prefix of a longer language code.
    const std::string_view rest = locale.substr(l.locale.size());
    // For "de_DE.UTF-8@euro", "de" matches and the rest starts with '_', giving deu; for "fil",
    // "fi" matches but the rest is "l", so it is skipped rather than read as Finnish.
    if (rest.empty() || rest[0] == '_' || rest[0] == '.' || rest[0] == '@') return l.tesseract;
  }
  return {};
}

// Keeps first-seen order and drops empty names, which stand for languages without a known name.
void add(std::vector<std::string>& out, std::string_view name) {
  if (name.empty()) return;
  for (const auto& have : out)
    if (have == name) return;
  out.emplace_back(name);
}

// Ends the engine before destroying the handle.
struct TessEnd {
  const OcrEngine* engine;
  void operator()(TessBaseAPI* api) const {
    engine->end(api);
    engine->destroy(api);
  }
};

struct IteratorEnd {
  const OcrEngine* engine;
  void operator()(TessResultIterator* it) const { engine->delete_iterator(it); }
};

struct TextEnd {
  const OcrEngine* engine;
  void operator()(char* text) const { engine->delete_text(text); }
};

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  // Passes the info pointer only once it exists, which fits each early return in encode_png.
  ~PngWrite() { png_destroy_write_struct(&png, info ? &info : nullptr); }
};

// A line of nothing but spaces and line ends comes out empty, and recognize_text skips it.
std::string trim_end(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ' || text.back() == '\r'))
    text.pop_back();
  return text;
}

}  // namespace

// Taking `getenv` as a parameter lets a caller supply any environment in place of the process's
// own.
std::vector<std::string> ocr_languages(const char* (*getenv)(const char*)) {
  auto value = [&](const char* name) -> std::string_view {
    const char* v = getenv(name);
    return v ? std::string_view(v) : std::string_view();
  };
  std::vector<std::string> out;
  std::string_view list = value("LANGUAGE");
  // For "fr:xx:en": "fr" gives fra, "xx" gives nothing, and "en" gives eng, where find returns
  // npos and ends the loop; an empty part between two colons adds nothing.
  while (!list.empty()) {
    const auto colon = list.find(':');
    add(out, tesseract_name(list.substr(0, colon)));
    list = colon == std::string_view::npos ? std::string_view() : list.substr(colon + 1);
  }
  // The first set of the locale variables is the one in force.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const std::string_view locale = value(name);
    if (locale.empty()) continue;
    add(out, tesseract_name(locale));
    break;
  }
  // English is the fallback only when all three locale variables are unset or empty; a set but
  // unknown locale leaves the list empty, and recognize_text then fails with kNoLanguagePack.
  if (out.empty() && value("LC_ALL").empty() && value("LC_MESSAGES").empty() &&
      value("LANG").empty())
    add(out, "eng");  // no locale set at all: the C locale
  return out;
}

std::vector<std::string> ocr_languages() {
  return ocr_languages([](const char* name) -> const char* { return std::getenv(name); });
}

Result<std::string> recognize_text(const ScreenCapture& capture,
                                   const std::vector<std::string>& languages) {
  std::string error;
  const OcrEngine* e = ocr_engine(&error);
  if (!e) return fail(error);
  std::unique_ptr<TessBaseAPI, TessEnd> api(e->create(), TessEnd{e});
  // The engine's progress notes and warnings would go to standard error on every call.
  e->set_variable(api.get(), "debug_file", "/dev/null");
  bool ready = false;
  for (const auto& lang : languages) {
    // init returns 0 only when that language's data loads, so a missing pack moves on to the next
    // name.
    if (e->init(api.get(), nullptr, lang.c_str(), tesseract::OEM_DEFAULT) == 0) {
      ready = true;
      break;
    }
  }
  if (!ready) return fail(std::string(kNoLanguagePack));

  const std::vector<std::uint8_t> rgb = to_rgb(capture);
  // Three bytes a pixel with rows packed tightly: a 1920-pixel-wide capture has rows of 5760
  // bytes.
  e->set_image(api.get(), rgb.data(), int(capture.width), int(capture.height), 3,
               int(capture.width) * 3);
  if (e->recognize(api.get(), nullptr) != 0) return fail("ocr: recognition failed");

  std::string text;
  std::unique_ptr<TessResultIterator, IteratorEnd> it(e->iterator(api.get()), IteratorEnd{e});
  // No iterator means nothing was recognised: the result is empty text, not an error.
  if (!it) return text;
  do {
    std::unique_ptr<char, TextEnd> line(e->utf8_text(it.get(), tesseract::RIL_TEXTLINE),
                                        TextEnd{e});
    // continue in a do-while jumps to the condition, so the iterator still advances past a skipped
    // line.
    if (!line) continue;
    std::string one = trim_end(line.get());
    if (one.empty()) continue;
    text += one;
    text += '\n';
  } while (e->next(it.get(), tesseract::RIL_TEXTLINE));
  return text;
}

Result<std::vector<std::uint8_t>> encode_png(const ScreenCapture& capture) {
  std::vector<std::uint8_t> out;
  PngWrite w;
  w.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!w.png) return fail("ocr: the PNG encoder could not start");
  w.info = png_create_info_struct(w.png);
  if (!w.info) return fail("ocr: the PNG encoder could not start");
  const std::vector<std::uint8_t> rgb = to_rgb(capture);
  // The row pointers point into rgb, which is made before the long-jump point and outlives
  // png_write_image.
  std::vector<png_bytep> rows(capture.height);
  for (std::uint32_t y = 0; y < capture.height; ++y)
    rows[y] = const_cast<png_bytep>(rgb.data() + std::size_t(y) * capture.width * 3);
  // libpng reports failures by long jump; nothing with a destructor is made below this point.
  if (setjmp(png_jmpbuf(w.png))) return fail("ocr: PNG encoding failed");
  // Each chunk libpng produces is appended to `out` through the I/O pointer; no flush function is
  // needed for memory.
  png_set_write_fn(
      w.png, &out,
      [](png_structp p, png_bytep data, png_size_t n) {
        auto* sink = static_cast<std::vector<std::uint8_t>*>(png_get_io_ptr(p));
        sink->insert(sink->end(), data, data + n);
      },
      nullptr);
  png_set_IHDR(w.png, w.info, capture.width, capture.height, 8, PNG_COLOR_TYPE_RGB,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Screen shots are mostly flat colour: fast compression gives nearly the best size.
  png_set_compression_level(w.png, 3);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, nullptr);
  return out;
}

std::string base64(const std::vector<std::uint8_t>& bytes) {
  // The length counts the terminating NUL: 4 bytes encode to 8 characters with padding, plus 1
  // makes 9.
  const std::size_t size = sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

std::optional<std::vector<std::uint8_t>> from_base64(std::string_view text) {
  // Every 4 characters decode to at most 3 bytes, with 3 bytes of slack: 8 characters get a 9-byte
  // buffer for at most 6 bytes.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t size = 0;
  // With no characters to ignore, whitespace or line breaks in the text make decoding fail.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &size, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0)
    return std::nullopt;
  // Shrinks the buffer to the number of bytes actually decoded.
  out.resize(size);
  return out;
}

}  // namespace tolm::solve

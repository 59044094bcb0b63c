#include "prep/pdf.h"

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <climits>
#include <memory>
#include <mutex>

#include "base/text.h"

namespace tolm::prep {

Result<std::string> pdf_text(std::string_view data) {
  // The library reports damage in documents on standard error by default; its verdict reaches
  // the user through the result instead.
  static std::once_flag quiet;
  std::call_once(
      quiet, [] { poppler::set_debug_error_function([](const std::string&, void*) {}, nullptr); });

  if (data.size() > INT_MAX) return fail("file is too large");
  std::unique_ptr<poppler::document> doc(
      poppler::document::load_from_raw_data(data.data(), static_cast<int>(data.size())));
  if (!doc) return fail("not a readable PDF document");
  if (doc->is_locked()) return fail("the PDF is password-protected");
  std::string out;
  for (int i = 0; i < doc->pages(); ++i) {
    std::unique_ptr<poppler::page> page(doc->create_page(i));
    if (!page) continue;
    const poppler::byte_array bytes = page->text().to_utf8();
    if (i > 0) out += '\n';
    out.append(bytes.data(), bytes.size());
  }
  // The extractor's output is not promised to be valid UTF-8.
  if (!text::is_valid_utf8(out)) out = text::from_utf8_lossy(out);
  return out;
}

}  // namespace tolm::prep

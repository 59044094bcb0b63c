// tolm-pdf-text: the PDF on standard input, its plain text on standard output. The program runs
// it as a process of its own under limits (see `pdf_text_isolated`): the document library can
// need far more memory and time than a document's size suggests, and a damaged file must not
// take them from the program.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

#include "base/release.h"
#include "prep/pdf.h"

// The program uses only a reader of its own release.
[[gnu::used]] static const char kReleaseMark[] = TOLM_RELEASE_MARK;

int main() {
  std::ios::sync_with_stdio(false);
  const std::string data(std::istreambuf_iterator<char>(std::cin), {});
  auto text = tolm::prep::pdf_text(data);
  if (!text) {
    std::fputs(text.error().display().c_str(), stderr);
    return 1;
  }
  std::fwrite(text->data(), 1, text->size(), stdout);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

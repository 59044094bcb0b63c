/*
 * Checks make_file_filter through GTK by asking each built filter whether it shows a given display
 * name. The cases cover case-insensitive extensions, pattern characters taken literally, a '*'
 * entry and an empty list.
 */
#include <gtest/gtest.h>

#include "shell/dialog_gtk.h"

namespace tolm::shell {
namespace {

// Only the display name is filled in, so the verdict depends on name matching alone.
bool shows(GtkFileFilter* filter, const char* name) {
  GtkFileFilterInfo info{};
  info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
  info.display_name = name;
  return gtk_file_filter_filter(filter, &info);
}

TEST(FileFilter, ExtensionsMatchWhateverTheirCase) {
  struct Case {
    const char* extensions;
    const char* file;
    bool shown;
  } cases[] = {
      {R"(["pdf"])", "cv.pdf", true},
      {R"(["pdf"])", "CV.PDF", true},
      {R"(["pdf"])", "cv.Pdf", true},
      {R"(["PDF"])", "cv.pdf", true},
      {R"(["pdf"])", "cv.pdf.txt", false},
      {R"(["pdf"])", "cvpdf", false},
      {R"(["docx", "txt"])", "Notes.TXT", true},
      {R"(["d?c"])", "a.doc", false},  // pattern characters are taken literally
      {R"(["d?c"])", "a.d?c", true},
      {R"(["*"])", "anything", true},
      {R"([])", "cv.pdf", false},
  };
  for (const auto& c : cases) {
    json::Json spec = {{"name", "Documents"}, {"extensions", json::Json::parse(c.extensions)}};
    GtkFileFilter* filter = make_file_filter(spec);
    // The filter is sunk to an ordinary reference so that the unref below frees it.
    g_object_ref_sink(filter);
    EXPECT_EQ(shows(filter, c.file), c.shown) << c.extensions << " " << c.file;
    EXPECT_STREQ(gtk_file_filter_get_name(filter), "Documents");
    g_object_unref(filter);
  }
}

}  // namespace
}  // namespace tolm::shell

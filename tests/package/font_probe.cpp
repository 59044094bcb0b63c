// Lays out each line of standard input with the fonts that fontconfig offers (FONTCONFIG_FILE)
// and prints how many of its glyphs no font has, a tab, then the line: what a page drawn with
// those fonts would show as empty boxes.
#include <pango/pangocairo.h>

#include <cstdio>
#include <iostream>
#include <string>

int main() {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
  cairo_t* cr = cairo_create(surface);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("sans-serif 16");
  pango_layout_set_font_description(layout, font);
  for (std::string line; std::getline(std::cin, line);) {
    pango_layout_set_text(layout, line.c_str(), static_cast<int>(line.size()));
    std::printf("%d\t%s\n", pango_layout_get_unknown_glyphs_count(layout), line.c_str());
  }
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
  return std::fflush(stdout) == 0 ? 0 : 1;
}

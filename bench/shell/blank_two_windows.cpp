// The floor that the program's start and memory are measured against: two WebKitGTK windows
// with the program's engine settings (one persistent website data manager, a web process for
// each view, the document-viewer cache model, the web process sandbox where it can start, both
// windows drawn in software, the script engine's options) and blank pages.
// "Tolm" (420x600) is shown at start; "Tolm Overlay" (460x520, transparent, hidden) is shown on
// SIGUSR1.
//   blank_two_windows DATA_DIR [--no-sandbox]
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/engine_options.h"

namespace {

WebKitWebView* make_view(WebKitWebContext* context, WebKitWebView* sibling) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  auto* view = WEBKIT_WEB_VIEW(sibling ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", sibling,
                                                      "settings", settings, nullptr)
                                       : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                                      "settings", settings, nullptr));
  g_object_unref(settings);
  return view;
}

GtkWidget* make_window(WebKitWebView* view, const char* title, int width, int height,
                       bool transparent) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), title);
  gtk_window_set_default_size(GTK_WINDOW(window), width, height);
  if (transparent) {
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, rgba);
    gtk_widget_set_app_paintable(window, TRUE);
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  return window;
}

}  // namespace

int main(int argc, char** argv) {
  tolm::shell::export_engine_options();
  gtk_init(&argc, &argv);
  if (argc < 2) {
    g_printerr("usage: blank_two_windows DATA_DIR [--no-sandbox]\n");
    return 2;
  }
  const std::string base = argv[1];
  const bool sandbox = !(argc > 2 && std::strcmp(argv[2], "--no-sandbox") == 0);
  const std::string data = base + "/webdata", cache = base + "/webcache";
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (sandbox) webkit_web_context_set_sandbox_enabled(context, TRUE);

  WebKitWebView* main_view = make_view(context, nullptr);
  WebKitWebView* overlay_view = make_view(context, nullptr);
  GtkWidget* main_window = make_window(main_view, "Tolm", 420, 600, false);
  GtkWidget* overlay = make_window(overlay_view, "Tolm Overlay", 460, 520, true);
  webkit_web_view_load_html(main_view, "<!doctype html><html><body></body></html>", nullptr);
  webkit_web_view_load_html(overlay_view,
                            "<!doctype html><html><body style=\"background:transparent\">"
                            "</body></html>",
                            nullptr);
  gtk_widget_show(main_window);
  g_unix_signal_add(
      SIGUSR1,
      +[](gpointer w) -> gboolean {
        gtk_widget_show(GTK_WIDGET(w));
        return G_SOURCE_CONTINUE;
      },
      overlay);
  gtk_main();
  return 0;
}

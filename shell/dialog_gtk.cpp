#include "shell/dialog_gtk.h"

#include <memory>
#include <string>
#include <string_view>

namespace tolm::shell {

namespace {

struct DialogState {
  Responder respond;
  bool multiple = false;
};

void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<DialogState> state(static_cast<DialogState*>(data));
  json::Json result = nullptr;
  if (response == GTK_RESPONSE_ACCEPT) {
    GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
    json::Json list = json::Json::array();
    for (GSList* f = files; f; f = f->next) {
      list.push_back(std::string(static_cast<char*>(f->data)));
      g_free(f->data);
    }
    g_slist_free(files);
    if (state->multiple) {
      result = std::move(list);
    } else if (!list.empty()) {
      result = list[0];
    }
  }
  state->respond(std::move(result));
  g_object_unref(dialog);
}

// GTK's patterns match case-sensitively: each letter becomes a class of both cases, and the
// pattern's special characters are taken literally.
std::string extension_pattern(std::string_view ext) {
  if (ext == "*") return "*";
  std::string out = "*.";
  for (char c : ext) {
    if (g_ascii_isalpha(c)) {
      out += '[';
      out += g_ascii_tolower(c);
      out += g_ascii_toupper(c);
      out += ']';
    } else {
      if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace

GtkFileFilter* make_file_filter(const json::Json& f) {
  GtkFileFilter* filter = gtk_file_filter_new();
  if (!f.is_object()) return filter;
  if (auto n = f.find("name"); n != f.end() && n->is_string())
    gtk_file_filter_set_name(filter, n->get<std::string>().c_str());
  if (auto ex = f.find("extensions"); ex != f.end() && ex->is_array()) {
    for (const auto& e : *ex) {
      if (!e.is_string()) continue;
      gtk_file_filter_add_pattern(filter,
                                  extension_pattern(e.get_ref<const std::string&>()).c_str());
    }
  }
  return filter;
}

void open_file_dialog(GtkWindow* parent, const json::Json& args, Responder respond) {
  const json::Json* o = &args;
  if (args.is_object()) {
    if (auto it = args.find("options"); it != args.end() && it->is_object()) o = &*it;
  }
  auto flag = [&](const char* k) {
    if (!o->is_object()) return false;
    auto it = o->find(k);
    return it != o->end() && it->is_boolean() && it->get<bool>();
  };
  auto text = [&](const char* k) -> std::string {
    if (!o->is_object()) return {};
    auto it = o->find(k);
    return it != o->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  bool directory = flag("directory");
  std::string title = text("title");
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      title.empty() ? (directory ? "Open Folder" : "Open File") : title.c_str(), parent,
      directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN, nullptr,
      nullptr);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  auto* state = new DialogState{std::move(respond), flag("multiple")};
  gtk_file_chooser_set_select_multiple(chooser, state->multiple);
  if (auto dp = text("defaultPath"); !dp.empty()) {
    if (g_file_test(dp.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(chooser, dp.c_str());
    } else {
      gtk_file_chooser_set_filename(chooser, dp.c_str());
    }
  }
  if (o->is_object()) {
    if (auto fs = o->find("filters"); fs != o->end() && fs->is_array()) {
      for (const auto& f : *fs) {
        if (!f.is_object()) continue;
        gtk_file_chooser_add_filter(chooser, make_file_filter(f));
      }
    }
  }
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), state);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), parent != nullptr);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace tolm::shell

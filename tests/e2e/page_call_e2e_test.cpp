// Calls into a page in a real WebKitGTK view: the arguments handed over are let go once the
// call has ended. Each event batch went to the page with the engine keeping its arguments, and
// a long session of answers grew the program by the text of every token it had sent.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <string>

#include "shell/page_call.h"

namespace tolm::shell {
namespace {

using namespace std::chrono_literals;

// Turns the main loop until `done` holds or `limit` passes.
template <typename Done>
bool spin_until(Done done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, FALSE);
  return done();
}

struct Bytes {
  std::string data;
  bool* freed;
};

// An a{sv} dictionary {"text": text} whose bytes say when the dictionary is freed.
GVariant* watched_arguments(const std::string& text, bool* freed) {
  GVariantDict dict;
  g_variant_dict_init(&dict, nullptr);
  g_variant_dict_insert(&dict, "text", "s", text.c_str());
  GVariant* built = g_variant_ref_sink(g_variant_dict_end(&dict));
  auto* bytes = new Bytes{
      std::string(static_cast<const char*>(g_variant_get_data(built)), g_variant_get_size(built)),
      freed};
  GVariant* watched = g_variant_new_from_data(
      G_VARIANT_TYPE_VARDICT, bytes->data.data(), bytes->data.size(), TRUE,
      [](gpointer p) {
        auto* b = static_cast<Bytes*>(p);
        *b->freed = true;
        delete b;
      },
      bytes);
  g_variant_unref(built);
  return watched;
}

TEST(PageCallTest, ArgumentsAreLetGoOnceTheCallEndsFloatingOrHeld) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under scripts/with-desktop";
  gtk_init(nullptr, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_ref_sink(webkit_web_view_new()));
  webkit_web_view_load_html(view, "<!doctype html><body></body>", "about:blank");
  ASSERT_TRUE(spin_until([&] { return !webkit_web_view_is_loading(view); }, 30s));

  struct Case {
    const char* name;
    bool held;  // the caller keeps a reference of its own and drops it after the call
  };
  for (const Case& c : {Case{"floating", false}, Case{"held by the caller", true}}) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 3; ++round) {
      bool freed = false;
      struct Reply {
        bool done = false;
        std::string text;
      } reply;
      const std::string text = "batch " + std::to_string(round);
      GVariant* arguments = watched_arguments(text, &freed);
      if (c.held) g_variant_ref_sink(arguments);
      call_page_function(
          view, "return text + ' seen';", arguments,
          [](GObject* source, GAsyncResult* result, gpointer data) {
            auto* r = static_cast<Reply*>(data);
            if (JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                    WEBKIT_WEB_VIEW(source), result, nullptr)) {
              char* s = jsc_value_to_string(v);
              r->text = s ? s : "";
              g_free(s);
              g_object_unref(v);
            }
            r->done = true;
          },
          &reply);
      if (c.held) g_variant_unref(arguments);
      ASSERT_TRUE(spin_until([&] { return reply.done; }, 30s));
      EXPECT_EQ(reply.text, text + " seen");
      EXPECT_TRUE(spin_until([&] { return freed; }, 5s)) << "round " << round;
    }
  }
  g_object_unref(view);
}

}  // namespace
}  // namespace tolm::shell

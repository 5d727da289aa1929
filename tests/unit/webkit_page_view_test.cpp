// WebKitPageView: scripts evaluated in a real page, completions on the main
// thread with the script's error text.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "GtkPlatform.h"
#include "main_context_wait.h"

namespace kp {
namespace {

using test::RunUntil;

struct EvalCase {
  const char* name;
  const char* script;
  std::optional<std::string> errorContains;  // nothing: no error
  const char* neverShown = nullptr;          // text of the call that the error must not repeat
};

TEST(WebKitPageView, CompletionCarriesTheScriptsError) {
  GtkWidget* window = gtk_offscreen_window_new();
  GtkWidget* widget = webkit_web_view_new();
  gtk_container_add(GTK_CONTAINER(window), widget);
  gtk_widget_show_all(window);
  WebKitWebView* view = WEBKIT_WEB_VIEW(widget);
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer d) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(d) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<html><body><script>window.answer = 42;</script></body></html>",
                            "file:///");
  ASSERT_TRUE(RunUntil([&] { return loaded; }));

  WebKitPageView page(view);
  // The case order matters: the second case finds no window.kolvane and so evaluates to undefined
  // without calling anything, while a later case assigns window.kolvane = {}; if the two were
  // swapped, the second would fail calling _onX. The failing cases check that the error names its
  // kind or place and omits marker text the script itself contains.
  const EvalCase cases[] = {
      {"statement", "window.answer += 1;", std::nullopt},
      {"reply shape with a missing object", "window.kolvane && window.kolvane._onX('a')", std::nullopt},
      {"thrown error: its kind, not its text", "throw new Error('boom here');", std::string("\"Error"), "boom here"},
      {"reference error", "var x = notDefinedAnywhere + 'SECRET-1';", std::string("ReferenceError"), "SECRET-1"},
      {"its place", "\n\n  throw new TypeError('SECRET-4');", std::string("\"TypeError at line 3, column "), "SECRET-4"},
      {"missing page function: the arguments stay out", "window.kolvane = {}; window.kolvane._onTokenResponse('SECRET-2', null)",
       std::string("TypeError"), "SECRET-2"},
      {"thrown text", "throw 'SECRET-3: x';", std::string("exception"), "SECRET-3"},
      {"description names the error domain and code", "throw 1;", std::string("Error Domain=")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    bool done = false;
    std::optional<std::string> error;
    // The id is recorded before the call so the completion can compare the thread it runs on with
    // the thread running the test.
    const auto mainThread = std::this_thread::get_id();
    bool onMain = false;
    page.evaluateJavaScript(c.script, [&](std::optional<std::string> e) {
      onMain = std::this_thread::get_id() == mainThread;
      error = std::move(e);
      done = true;
    });
    // The completion is deferred to a later turn of the main loop and is never called from within
    // evaluateJavaScript itself.
    EXPECT_FALSE(done) << "completion ran inside the call";
    ASSERT_TRUE(RunUntil([&] { return done; }));
    EXPECT_TRUE(onMain);
    if (c.errorContains) {
      ASSERT_TRUE(error);
      EXPECT_NE(error->find(*c.errorContains), std::string::npos) << *error;
      if (c.neverShown) {
        EXPECT_EQ(error->find(c.neverShown), std::string::npos) << *error;
      }
      // Whatever the script throws, the reported text stays under 200 bytes.
      EXPECT_LT(error->size(), 200u) << *error;
    } else {
      EXPECT_FALSE(error) << *error;
    }
  }
  // Without a completion the script still runs.
  page.evaluateJavaScript("window.answer = 7;");
  bool checked = false;
  // The same page evaluates this after the completion-less script, so success here shows the
  // earlier assignment of 7 really ran.
  page.evaluateJavaScript("if (window.answer !== 7) throw new Error('not run');",
                          [&](std::optional<std::string> e) {
                            EXPECT_FALSE(e);
                            checked = true;
                          });
  ASSERT_TRUE(RunUntil([&] { return checked; }));
  gtk_widget_destroy(window);
}

}  // namespace
}  // namespace kp

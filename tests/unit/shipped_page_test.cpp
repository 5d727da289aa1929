// The shipped page's own script, run in a headless JavaScriptCore context with
// a stand-in for the window: what its callbacks write to the log.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

// The inline script of ui/index.html.
std::string ShippedScript() {
  std::ifstream in(KP_SHIPPED_PAGE, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string page = text.str();
  const size_t start = page.find("<script>");
  const size_t end = page.find("</script>");
  if (start == std::string::npos || end == std::string::npos) return {};
  return page.substr(start + 8, end - start - 8);
}

// Just enough of a window for the script: message handlers that record what
// "log" receives, and elements that take whatever is set on them.
constexpr const char* kWindow = R"(
var logged = [];
var window = globalThis;
function element() { return { style: {}, textContent: '', appendChild: function () {} }; }
var document = { getElementById: element, createElement: element };
window.addEventListener = function () {};
window.webkit = { messageHandlers: {
  log: { postMessage: function (b) { logged.push(b); } },
  startFileWatcher: { postMessage: function () {} }
} };
)";

class ShippedPage : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    const std::string script = ShippedScript();
    ASSERT_FALSE(script.empty());
    run(kWindow);
    run(script);
  }
  void TearDown() override { g_object_unref(context_); }

  std::string run(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), static_cast<gssize>(code.size()));
    JSCException* exception = jsc_context_get_exception(context_);
    EXPECT_EQ(exception, nullptr) << (exception ? jsc_exception_get_message(exception) : "");
    char* text = jsc_value_to_string(value);
    std::string out = text ? text : "";
    g_free(text);
    g_object_unref(value);
    return out;
  }
  // The one line a call wrote to the log.
  std::string lineOf(const std::string& call) {
    run("logged = []; " + call);
    EXPECT_EQ(run("logged.length"), "1");
    return run("logged.join('\\n')");
  }

  JSCContext* context_ = nullptr;
};

TEST_F(ShippedPage, LinksAreLoggedWithSchemeHostAndPathOnly) {
  struct Case {
    const char* name;
    const char* link;
    const char* line;
  } cases[] = {
      {"sign-in code in the query", "kolvaneprinter://auth/callback?code=SECRET&state=SECRET",
       "page: handleCallback kolvaneprinter://auth/callback"},
      {"fragment", "kolvaneprinter://auth/callback#access_token=SECRET", "page: handleCallback kolvaneprinter://auth/callback"},
      {"user part", "kolvaneprinter://me:SECRET@auth/cb?x=SECRET", "page: handleCallback kolvaneprinter://auth/cb"},
      {"no host", "kolvaneprinter:auth/cb?code=SECRET", "page: handleCallback kolvaneprinter:auth/cb"},
      {"plain link", "kolvaneprinter://auth/callback", "page: handleCallback kolvaneprinter://auth/callback"},
      {"no scheme", "auth/callback?code=SECRET", "page: handleCallback (not a link)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string literal = "'" + std::string(c.link) + "'";
    EXPECT_EQ(lineOf("window.kolvane.handleCallback(" + literal + ")"), c.line);
  }
}

TEST_F(ShippedPage, TokenAnswersAreLoggedWithoutTheirBody) {
  struct Case {
    const char* name;
    const char* args;
    const char* line;
  } cases[] = {
      {"answer", R"('{"access_token":"SECRET","refresh_token":"SECRET"}', null)",
       "page: _onTokenResponse answer (50 characters)"},
      {"failed status with its body", R"(null, 'HTTP 400: {"error":"SECRET"}')", "page: _onTokenResponse error HTTP 400"},
      {"network error", "null, 'Could not connect to server'", "page: _onTokenResponse error Could not connect to server"},
      {"empty answer", "'', null", "page: _onTokenResponse answer (0 characters)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lineOf(std::string("window.kolvane._onTokenResponse(") + c.args + ")"), c.line);
  }
}

}  // namespace

// Links in both directions: URL texts, inbound link scripts, "openBrowser".
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "AppLog.h"
#include "Fakes.h"
#include "log_capture.h"
#include "InboundLinks.h"
#include "OpenBrowserHandler.h"
#include "URLText.h"

namespace kp {
namespace {

using test::FakePlatform;
using test::LogCapture;
using test::FakeWebView;

// URLScheme returns the text before the colon, case kept, only when it starts with a letter and
// holds only letters, digits, plus, dot and minus; a slash, underscore, digit or dot at the start,
// or no colon at all, gives no scheme.
TEST(URLTextTest, SchemeIsTakenAsWritten) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::string> scheme;
  } cases[] = {
      {"deep link", "kolvane://x", "kolvane"},
      {"capitals kept", "Kolvane://x", "Kolvane"},
      {"web address", "https://example.com/a?b=c", "https"},
      {"opaque", "mailto:someone@example.com", "mailto"},
      {"plus dot minus", "a+b.c-d:rest", "a+b.c-d"},
      {"bare word", "kolvane", std::nullopt},
      {"relative path", "dir/page.html", std::nullopt},
      {"dot path", "./kolvane:x", std::nullopt},
      {"leading colon", ":x", std::nullopt},
      {"digit first", "1abc:x", std::nullopt},
      {"underscore in scheme", "kol_vane:x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(URLScheme(c.text), c.scheme) << c.text;
  }
}

// Accepted are absolute and relative references, including a bracketed IPv6 host and query-only or
// fragment-only text, whose bytes are all printable ASCII allowed in URLs.
TEST(URLTextTest, WhatFormsAURLReference) {
  const char* urls[] = {
      "kolvane://x",
      "kolvane:",
      "https://example.com:8443/a/b?c=d&e=%20f#frag",
      "http://[::1]:8080/",
      "mailto:someone@example.com",
      "kolvane",
      "dir/page.html",
      "../up",
      "?q=1",
      "#top",
      "a'b(c)*!$,;=~_-.",
  };
  for (const char* u : urls) EXPECT_TRUE(FormsURLReference(u)) << u;

  // Each near miss breaks one rule: whitespace or a control byte anywhere, a second '#', a '%' not
  // followed by two hex digits, a backslash, quote, angle bracket, brace, pipe, caret or backtick,
  // square brackets outside the host, or a byte above ASCII.
  const char* nearMisses[] = {
      "",
      "two words",
      " kolvane://x",
      "kolvane://x\n",
      "tab\there",
      "kolvane://x#a#b",
      "100%",
      "100%g0",
      "%2",
      "kolvane://x/a\\b",
      "quote\"d",
      "<tag>",
      "a{b}",
      "a|b",
      "a^b",
      "a`b",
      "http://example.com/[x]",
      "caf\xC3\xA9",
  };
  for (const char* u : nearMisses) EXPECT_FALSE(FormsURLReference(u)) << u;
}

// A script is made only when the scheme equals the inbound scheme in lower case exactly; the URL
// goes inside single quotes with each backslash doubled and each quote preceded by a backslash, so
// a'b\c becomes a\'b\\c, while bytes above ASCII pass through.
TEST(InboundLinksTest, ScriptCarriesTheLinkEscaped) {
  struct Case {
    const char* name;
    std::string url;
    std::optional<std::string> script;
  } cases[] = {
      {"plain", "kolvaneprinter://cb?code=123",
       "window.kolvane && window.kolvane.handleCallback('kolvaneprinter://cb?code=123')"},
      {"quote and backslash", "kolvaneprinter://cb?code=a'b\\c",
       "window.kolvane && window.kolvane.handleCallback('kolvaneprinter://cb?code=a\\'b\\\\c')"},
      {"backslash before quote", "kolvaneprinter://x\\'y",
       "window.kolvane && window.kolvane.handleCallback('kolvaneprinter://x\\\\\\'y')"},
      {"non-ASCII unchanged", "kolvaneprinter://caf\xC3\xA9",
       "window.kolvane && window.kolvane.handleCallback('kolvaneprinter://caf\xC3\xA9')"},
      {"scheme in capitals", "KOLVANEPRINTER://cb", std::nullopt},
      {"scheme one letter off in case", "kolvanePrinter://cb", std::nullopt},
      {"other scheme", "https://example.com", std::nullopt},
      {"deep-link scheme", "kolvane://cb", std::nullopt},
      {"no scheme", "kolvaneprinter", std::nullopt},
      {"scheme as path", "dir/kolvaneprinter://cb", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(InboundLinkScript(c.url), c.script);
  }
}

// The delegate's use: one script per link of the own scheme, in order.
TEST(InboundLinksTest, ThreeLinksWithOneForeign) {
  const std::vector<std::string> links = {"kolvaneprinter://one", "https://example.com/two",
                                          "kolvaneprinter://three"};
  std::vector<std::string> scripts;
  // A nullopt from InboundLinkScript is what drops the https link here.
  for (const auto& l : links)
    if (auto s = InboundLinkScript(l)) scripts.push_back(*s);
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("'kolvaneprinter://one'"), std::string::npos);
  EXPECT_NE(scripts[1].find("'kolvaneprinter://three'"), std::string::npos);
}

// Members are built in declaration order, so fakes exists before handler's constructor uses its
// platform; webView is a shared_ptr the tests can reset to see whether anything else keeps the
// view alive.
class OpenBrowserTest : public ::testing::Test {
 protected:
  OpenBrowserTest() : handler(fakes.platform()) { handler.setWebView(webView); }

  FakePlatform fakes;
  std::shared_ptr<FakeWebView> webView = std::make_shared<FakeWebView>();
  OpenBrowserHandler handler;
  LogCapture log;
};

// A deep link goes to the workspace's deep-link opener, not the plain one, and its result reaches
// the page only through the main queue after the completion runs: true when the completion carries
// no error, false with the error logged.
TEST_F(OpenBrowserTest, DeepLinkOutcomeReachesThePage) {
  struct Case {
    const char* name;
    std::optional<std::string> error;
    std::vector<std::string> lines;
    const char* outcome;
  } cases[] = {
      {"opened", std::nullopt, {"[openBrowser] deeplink: kolvane://x?a=1"}, "true"},
      {"failed", "No application handles kolvane",
       {"[openBrowser] deeplink: kolvane://x?a=1", "[openBrowser] deeplink failed: No application handles kolvane"},
       "false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own platform, view and handler so no pending completion or queued task
    // carries into the next; only the fixture's log is shared, and it is cleared.
    FakePlatform f;
    auto view = std::make_shared<FakeWebView>();
    OpenBrowserHandler h(f.platform());
    h.setWebView(view);
    log.clear();

    h.didReceiveScriptMessage(ScriptValue::text("kolvane://x?a=1"));
    ASSERT_EQ(f.workspace->opened, std::vector<std::string>{"kolvane://x?a=1"});
    EXPECT_TRUE(f.workspace->plainOpened.empty());
    // drain returns how many queued tasks it ran; zero shows that opening alone posts nothing.
    EXPECT_EQ(f.mainQueue->drain(), 0) << "nothing before the completion";

    f.workspace->completeNext(c.error);
    EXPECT_TRUE(view->scripts().empty()) << "the page is touched on the main queue only";
    EXPECT_EQ(f.mainQueue->drain(), 1);
    EXPECT_EQ(view->scripts(),
              std::vector<std::string>{
                  std::string("window.kolvane&&typeof window.kolvane._onDeeplinkResult==='function'&&"
                              "window.kolvane._onDeeplinkResult(") +
                  c.outcome + ")"});
    EXPECT_EQ(log.lines(), c.lines);
  }
}

// Only web and mail links leave by the plain road; every other link is
// logged as not opened and never reaches the system.
TEST_F(OpenBrowserTest, PlainRoadOpensOnlyWebAndMailLinks) {
  struct Case {
    const char* name;
    const char* url;
    bool opened;
  } cases[] = {
      {"web address", "https://example.com/help", true},
      {"plain http", "http://example.com/", true},
      {"scheme in capitals", "HTTPS://example.com/", true},
      {"mail", "mailto:help@example.com", true},
      {"mail in capitals", "MAILTO:help@example.com", true},
      {"local file", "file:///home/u/outside/secret.pdf", false},
      {"script", "javascript:alert(document.title)", false},
      {"deep-link scheme capitalised", "Kolvane://x", false},
      {"deep-link scheme in capitals", "KOLVANE://x", false},
      {"bare word", "kolvane", false},
      {"relative path", "docs/page.html", false},
      {"own inbound scheme", "kolvaneprinter://cb", false},
      {"data", "data:text/html,x", false},
      {"ftp", "ftp://example.com/f", false},
      {"lookalike scheme", "https+x://example.com/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakes.workspace->plainOpened.clear();
    log.clear();
    handler.didReceiveScriptMessage(ScriptValue::text(c.url));
    if (c.opened) {
      EXPECT_EQ(fakes.workspace->plainOpened, std::vector<std::string>{c.url});
      EXPECT_EQ(log.lines(), std::vector<std::string>{std::string("[openBrowser] ") + c.url});
    } else {
      EXPECT_TRUE(fakes.workspace->plainOpened.empty());
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                               std::string("[openBrowser] Not opened (only http, https and mailto links are): ") + c.url});
    }
  }
  // With plainResult false the workspace reports the plain open as failed; the handler does not
  // turn to the deep-link opener and posts nothing to the page.
  fakes.workspace->plainResult = false;  // a failed plain open is not noticed
  handler.didReceiveScriptMessage(ScriptValue::text("https://example.com/x"));
  EXPECT_TRUE(fakes.workspace->opened.empty());
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
  EXPECT_TRUE(webView->scripts().empty());
}

// Only a text body that forms a URL reference is acted on; a URL wrapped in an object or array is
// ignored, and none of these bodies writes a log line.
TEST_F(OpenBrowserTest, BodiesThatAreNoURLAreIgnored) {
  // The length 18 given for one body keeps its embedded NUL and the four bytes after it, so that
  // body fails as a URL reference instead of being cut at the NUL.
  const ScriptValue bodies[] = {
      ScriptValue::text(""),
      ScriptValue::text("kolvane://two words"),
      ScriptValue::text("kolvane://x\n"),
      ScriptValue::text(std::string("kolvane://nul\0tail", 18)),
      ScriptValue::number(42),
      ScriptValue::boolean(true),
      ScriptValue::null(),
      ScriptValue(),
      ScriptValue::object({{"url", ScriptValue::text("kolvane://x")}}),
      ScriptValue::array({ScriptValue::text("kolvane://x")}),
  };
  for (const auto& b : bodies) handler.didReceiveScriptMessage(b);
  EXPECT_TRUE(fakes.workspace->opened.empty());
  EXPECT_TRUE(fakes.workspace->plainOpened.empty());
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(fakes.mainQueue->drain(), 0);
}

// With the only strong reference to the view dropped before the message, the deep link still opens
// and its failure is still logged, with no page left to tell.
TEST_F(OpenBrowserTest, WebViewGoneBeforeTheMessage) {
  webView.reset();
  handler.didReceiveScriptMessage(ScriptValue::text("kolvane://x"));
  ASSERT_EQ(fakes.workspace->opened.size(), 1u);
  fakes.workspace->completeNext(std::string("boom"));
  fakes.mainQueue->drain();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"[openBrowser] deeplink: kolvane://x",
                                                 "[openBrowser] deeplink failed: boom"}));
}

TEST_F(OpenBrowserTest, WebViewHeldFromTheMessageUntilTheOutcome) {
  handler.didReceiveScriptMessage(ScriptValue::text("kolvane://x"));
  // A weak_ptr watches the view's lifetime without extending it.
  std::weak_ptr<FakeWebView> watch = webView;
  webView.reset();  // the delegate lets go; the pending deep link still holds it
  ASSERT_FALSE(watch.expired());
  fakes.workspace->completeNext(std::nullopt);
  fakes.mainQueue->drain();
  // Once the queued script has run no strong reference remains, so neither the handler nor the
  // finished request keeps the view.
  EXPECT_TRUE(watch.expired()) << "released once the outcome was evaluated";
}

TEST_F(OpenBrowserTest, OutcomesInTheOrderTheCompletionsArrive) {
  handler.didReceiveScriptMessage(ScriptValue::text("kolvane://first"));
  handler.didReceiveScriptMessage(ScriptValue::text("kolvane://second"));
  // Completions are kept in request order; the second is taken out and run first to show that
  // results reach the page in completion order.
  ASSERT_EQ(fakes.workspace->pendingCompletions.size(), 2u);
  // The second request finishes first; the page hears false, then true.
  auto second = std::move(fakes.workspace->pendingCompletions[1]);
  // Popping the moved-from entry leaves only the first request for completeNext.
  fakes.workspace->pendingCompletions.pop_back();
  second(std::string("no handler"));
  fakes.workspace->completeNext(std::nullopt);
  EXPECT_EQ(fakes.mainQueue->drain(), 2);
  const auto scripts = webView->scripts();
  ASSERT_EQ(scripts.size(), 2u);
  EXPECT_NE(scripts[0].find("_onDeeplinkResult(false)"), std::string::npos);
  EXPECT_NE(scripts[1].find("_onDeeplinkResult(true)"), std::string::npos);
}

}  // namespace
}  // namespace kp

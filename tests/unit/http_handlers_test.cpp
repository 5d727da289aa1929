// The "httpGet", "postToken" and "uploadPrintedFile" handlers with fakes of the platform.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppLog.h"
#include "AppVersion.h"
#include "Fakes.h"
#include "http_test_support.h"
#include "HttpGetHandler.h"
#include "JsonText.h"
#include "PageReply.h"
#include "PostTokenHandler.h"
#include "UploadPrintedFileHandler.h"

namespace kp {
namespace {

using test::Exists;
using test::FakePlatform;
using test::FakeWebView;

using test::LogCapture;

// A completed exchange: hasResponse marks that a status and body arrived, unlike Failure, which
// sets only the error text.
URLResponse Answer(long status, std::string body) {
  URLResponse r;
  r.statusCode = status;
  r.hasResponse = true;
  r.body = std::move(body);
  return r;
}

URLResponse Failure(std::string error) {
  URLResponse r;
  r.error = std::move(error);
  return r;
}

// Turns a braced list into a vector so EXPECT_EQ can compare it with log_.lines(); V({}) is the
// empty list.
std::vector<std::string> V(std::initializer_list<std::string> items) { return items; }

// ---------------------------------------------------------------------------
// Script literals

TEST(JsonStringLiteral, ReadsBackAsTheSameText) {
  struct Case {
    const char* name;
    std::string in, out;
  } cases[] = {
      {"plain", "abc", R"("abc")"},
      {"empty", "", R"("")"},
      {"double quote", "a\"b", R"("a\"b")"},
      {"single quote stays", "it's", R"("it's")"},
      {"backslash", "a\\b", R"("a\\b")"},
      {"line breaks and tab", "a\nb\rc\td", R"("a\nb\rc\td")"},
      {"other control byte", std::string("a\x01") + "b", R"("a\u0001b")"},
      {"NUL", std::string("a\0b", 3), R"("a\u0000b")"},
      {"non-ASCII passes as UTF-8", "\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\xA0", "\"\xC3\xA9\xE6\x97\xA5\xF0\x9F\x93\xA0\""},
      {"invalid UTF-8 becomes U+FFFD", "a\xFFz", "\"a\xEF\xBF\xBDz\""},
      {"script end tag", "</script>", R"("</script>")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // No HTML-specific escaping is expected: the script end tag and the single quote pass through,
    // and only double quotes, backslashes and control bytes are escaped.
    EXPECT_EQ(jsonStringLiteral(c.in), c.out);
    // The page's engine reads JSON string literals the way a JSON parser does.
    if (c.in.find('\xFF') == std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(c.out).get<std::string>(), c.in);
    }
  }
  // An absent value is written as the bare word null, a present one as a quoted literal.
  EXPECT_EQ(ScriptLiteral(std::nullopt), "null");
  EXPECT_EQ(ScriptLiteral(std::string("x")), R"("x")");
}

// A reply's call is written in one buffer, escaping each text the way the
// JSON writer does: every single byte, long runs and texts that are not UTF-8.
TEST(ScriptCall, WritesTheJSONWritersLiteralsBetweenHeadAndTail) {
  const auto writer = [](const std::string& text) {
    // The reference is nlohmann's own dump with invalid UTF-8 replaced by U+FFFD, so the handlers'
    // writer must match it byte for byte.
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  std::vector<std::string> texts = {"", std::string(100000, 'a') + "\"\\\x1f" + std::string(3, '\0'),
                                    "\xC3\xA9\xF0\x9F\x93\xA0 \x7F", "bad \xC3\x28 and \xFF\xFE", "cut \xF0\x9F"};
  // Every byte value, each wrapped in angle brackets so control bytes, quotes and lone high bytes
  // are checked inside a text.
  for (int c = 0; c < 256; ++c) texts.push_back("<" + std::string(1, static_cast<char>(c)) + ">");
  for (const auto& text : texts) {
    SCOPED_TRACE(::testing::PrintToString(text.substr(0, 20)));
    EXPECT_EQ(jsonStringLiteral(text), writer(text));
    // Arguments are joined with a comma and a space between head and tail, and std::nullopt
    // becomes null: {"id", text, nullopt} gives f("id", <literal>, null).
    EXPECT_EQ(ScriptCall("f(", {"id", text, std::nullopt}, ")"), "f(\"id\", " + writer(text) + ", null)");
  }
  // With no arguments nothing is written between head and tail.
  EXPECT_EQ(ScriptCall("g(", {}, ")"), "g()");
  EXPECT_EQ(ScriptCall("g(", {std::nullopt}, ")"), "g(null)");
}

// ---------------------------------------------------------------------------
// "httpGet"

class HttpGetTest : public ::testing::Test {
 protected:
  // fakes_ is declared before handler_, so the platform it hands over exists when handler_ is
  // built; reordering these members would pass an unbuilt platform.
  HttpGetTest() : handler_(fakes_.platform()) { handler_.setWebView(webView_); }

  void send(const ScriptValue& body) { handler_.didReceiveScriptMessage(body); }
  void sendText(const std::string& text) { send(ScriptValue::text(text)); }

  FakePlatform fakes_;
  std::shared_ptr<FakeWebView> webView_ = std::make_shared<FakeWebView>();
  HttpGetHandler handler_;
  LogCapture log_;
};

// Each case pairs a body with whether it is logged; drain returning 0 shows that no reply was
// queued.
TEST_F(HttpGetTest, BodiesThatAreNoRequest) {
  struct Case {
    const char* name;
    ScriptValue body;
    bool logged;
  } cases[] = {
      {"object instead of JSON text", ScriptValue::object({{"id", ScriptValue::text("1")}, {"url", ScriptValue::text("http://a/")}}), false},
      {"number", ScriptValue::number(1), false},
      {"null", ScriptValue::null(), false},
      {"undefined", ScriptValue(), false},
      {"not JSON", ScriptValue::text("id=1&url=x"), true},
      {"empty text", ScriptValue::text(""), true},
      {"JSON array", ScriptValue::text(R"(["1","http://a/"])"), true},
      {"JSON text value", ScriptValue::text(R"("http://a/")"), true},
      {"empty object", ScriptValue::text("{}"), true},
      {"id missing", ScriptValue::text(R"({"url":"http://a/"})"), true},
      {"url missing", ScriptValue::text(R"({"id":"1"})"), true},
      {"id a number", ScriptValue::text(R"({"id":1,"url":"http://a/"})"), true},
      {"url null", ScriptValue::text(R"({"id":"1","url":null})"), true},
      {"url an object", ScriptValue::text(R"({"id":"1","url":{"href":"http://a/"}})"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    send(c.body);
    EXPECT_EQ(fakes_.mainQueue->drain(), 0);
    // Bodies that are not text are dropped without a line; text bodies that give no string id and
    // string url log the same single line and get no reply.
    EXPECT_EQ(log_.lines(), c.logged ? V({"[httpGet] Invalid message -- missing id or url"}) : V({}));
  }
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
  EXPECT_TRUE(webView_->scripts().empty());
}

// Both members are strings, so the message is accepted, but no URL can be formed from these texts:
// empty, spaces, line breaks, a non-ASCII host, a bad percent escape, or quotes, angle brackets,
// braces, bars and backslashes.
TEST_F(HttpGetTest, TextThatFormsNoURLIsAnsweredAtOnce) {
  for (const std::string url : {"", "http://a b/", "http://a/\n", "http://\xC3\xA9.example/", "http://a/%zz", "http://a/<x>",
                                "http://a/\"", "http://a/{x}", "http://a/|", "http://a/\\"}) {
    SCOPED_TRACE(url);
    log_.clear();
    const size_t before = webView_->scripts().size();
    sendText(nlohmann::json({{"id", "r1"}, {"url", url}}).dump());
    // The reply is queued on the main queue rather than evaluated inside didReceiveScriptMessage.
    EXPECT_EQ(webView_->scripts().size(), before) << "reply evaluated before the handler returned";
    fakes_.mainQueue->drain();
    // The id goes back with the error, and such a url is answered without a request or a log line.
    EXPECT_EQ(webView_->scripts().back(),
              R"(window.kolvane && window.kolvane._onHttpGetResponse("r1", null, "Invalid URL"))");
    EXPECT_TRUE(log_.lines().empty());
  }
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
}

TEST_F(HttpGetTest, RequestAsksForJsonWithTenSecondTimeout) {
  // An empty id is accepted, an unknown member is ignored, and the URL is sent verbatim, percent
  // escape and fragment included.
  sendText(R"({"id":"","url":"https://api.example/v1/me?x=%20&y=1#top","extra":3})");
  ASSERT_EQ(fakes_.urlSession->requests.size(), 1u);
  const URLRequest& r = fakes_.urlSession->requests[0];
  EXPECT_EQ(r.url, "https://api.example/v1/me?x=%20&y=1#top");
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.timeoutSeconds, 10.0);
  EXPECT_TRUE(r.ignoreLocalCache);
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{{"Accept", "application/json"}}));
  EXPECT_FALSE(r.body);
  EXPECT_EQ(log_.lines(), V({"[httpGet] GET https://api.example/v1/me?x=%20&y=1#top"}));
  // Sending queues nothing; a reply comes only once the session answers.
  EXPECT_EQ(fakes_.mainQueue->drain(), 0);
}

TEST_F(HttpGetTest, CompletionRepliesAndLogs) {
  const std::string url = "http://127.0.0.1:9/x";
  struct Case {
    const char* name;
    URLResponse response;
    std::vector<std::string> logs;
    std::string args;
  } cases[] = {
      {"transport error", Failure("Could not connect"), {"[httpGet] Error: Could not connect"}, R"("q", null, "Could not connect")"},
      {"200", Answer(200, R"({"a":1})"), {"[httpGet] 200 " + url}, R"("q", "{\"a\":1}", null)"},
      {"299", Answer(299, "ok"), {"[httpGet] 299 " + url}, R"("q", "ok", null)"},
      {"204 without bytes", Answer(204, ""), {"[httpGet] 204 " + url}, R"("q", "", null)"},
      {"199", Answer(199, "x"), {"[httpGet] 199 " + url}, R"("q", null, "HTTP 199")"},
      {"300", Answer(300, "x"), {"[httpGet] 300 " + url}, R"("q", null, "HTTP 300")"},
      {"404 body not handed on", Answer(404, "secret page"), {"[httpGet] 404 " + url}, R"("q", null, "HTTP 404")"},
      {"invalid UTF-8", Answer(200, "ab\xC3("), {"[httpGet] 200 " + url}, R"("q", "", null)"},
      {"hostile text", Answer(200, "'\"\\\n\r\xE2\x80\xA8\xC3\xA9"), {"[httpGet] 200 " + url},
       "\"q\", \"'\\\"\\\\\\n\\r\xE2\x80\xA8\xC3\xA9\", null"},
  };
  // Each round sends a fresh request, so answer(i, ...) completes the round's own request, the
  // i-th recorded.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    sendText(nlohmann::json({{"id", "q"}, {"url", url}}).dump());
    // Cleared after sending so only the completion's log lines are compared.
    log_.clear();
    fakes_.urlSession->answer(i, c.response);
    // Statuses 200 to 299 pass the body on, while 199 and 300 mark the edges past which the body
    // is withheld and only "HTTP n" goes back; a body that isn't UTF-8 arrives as an empty text,
    // and U+2028 passes unescaped.
    EXPECT_EQ(log_.lines(), c.logs);
    EXPECT_EQ(fakes_.mainQueue->drain(), 1);
    EXPECT_EQ(webView_->scripts().back(), "window.kolvane && window.kolvane._onHttpGetResponse(" + c.args + ")");
  }
}

TEST_F(HttpGetTest, EvaluationErrorsAreLoggedAndAGoneViewDropsTheReply) {
  // failWith makes the fake view report this evaluation error.
  webView_->failWith = "TypeError: window.kolvane._onHttpGetResponse is not a function (domain WebKitJavascriptError, code 699)";
  // Calling the reply directly: its error is logged only when the queued evaluation runs in drain,
  // not when the reply is made.
  handler_.callbackId("1", std::string("a"), std::nullopt);
  EXPECT_TRUE(log_.lines().empty());
  fakes_.mainQueue->drain();
  EXPECT_EQ(log_.lines(), V({"[httpGet] JS callback error: " + *webView_->failWith}));

  log_.clear();
  sendText(R"({"id":"1","url":"http://a/"})");
  // The view is released while the request is in flight; the answer still queues one task and logs
  // its status, with no view left to evaluate the reply.
  webView_.reset();
  fakes_.urlSession->answer(0, Answer(200, "x"));
  EXPECT_EQ(fakes_.mainQueue->drain(), 1);
  EXPECT_EQ(log_.lines(), V({"[httpGet] GET http://a/", "[httpGet] 200 http://a/"}));
}

// ---------------------------------------------------------------------------
// "postToken"

class PostTokenTest : public ::testing::Test {
 protected:
  // Same member order as HttpGetTest: fakes_ comes before handler_ so the platform exists at
  // construction.
  PostTokenTest() : handler_(fakes_.platform()) { handler_.setWebView(webView_); }

  void send(const ScriptValue& body) { handler_.didReceiveScriptMessage(body); }
  void sendText(const std::string& text) { send(ScriptValue::text(text)); }
  // Drains first so the latest queued reply is evaluated; returns an empty text when none was.
  std::string lastScript() {
    fakes_.mainQueue->drain();
    return webView_->scripts().empty() ? "" : webView_->scripts().back();
  }

  FakePlatform fakes_;
  std::shared_ptr<FakeWebView> webView_ = std::make_shared<FakeWebView>();
  PostTokenHandler handler_;
  LogCapture log_;
};

TEST_F(PostTokenTest, BodiesThatAreNoRequestAreAnsweredWithoutLog) {
  struct Case {
    const char* name;
    ScriptValue body;
    std::string error;
  } cases[] = {
      {"object instead of JSON text", ScriptValue::object({{"endpoint", ScriptValue::text("http://a/")}, {"body", ScriptValue::text("x")}}), "Invalid message body"},
      {"number", ScriptValue::number(3), "Invalid message body"},
      {"undefined", ScriptValue(), "Invalid message body"},
      {"not JSON", ScriptValue::text("grant_type=x"), "Missing endpoint or body"},
      {"array", ScriptValue::text(R"(["http://a/","x"])"), "Missing endpoint or body"},
      {"empty object", ScriptValue::text("{}"), "Missing endpoint or body"},
      {"endpoint null", ScriptValue::text(R"({"endpoint":null,"body":"x"})"), "Missing endpoint or body"},
      {"body missing", ScriptValue::text(R"({"endpoint":"http://a/"})"), "Missing endpoint or body"},
      {"body an object", ScriptValue::text(R"({"endpoint":"http://a/","body":{"a":1}})"), "Missing endpoint or body"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    send(c.body);
    // Unlike httpGet, invalid bodies are answered: a non-text body gets "Invalid message body",
    // text lacking string endpoint and body members gets "Missing endpoint or body", and neither
    // is logged.
    EXPECT_EQ(lastScript(), "window.kolvane && window.kolvane._onTokenResponse(null, \"" + c.error + "\")");
  }
  EXPECT_TRUE(log_.lines().empty());
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
}

TEST_F(PostTokenTest, RequestPostsTheFormUnchanged) {
  struct Case {
    const char* name;
    std::string endpoint, form;
  } cases[] = {
      {"usual", "https://auth.example/token", "grant_type=authorization_code&code=a%2Bb"},
      {"empty texts are accepted", "", ""},
      {"no URL test of its own", "not a url", "x"},
  };
  // Requests accumulate on the fake session, so round i checks the i-th request and expects i + 1
  // in all.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    log_.clear();
    sendText(nlohmann::json({{"endpoint", c.endpoint}, {"body", c.form}}).dump());
    ASSERT_EQ(fakes_.urlSession->requests.size(), i + 1);
    const URLRequest& r = fakes_.urlSession->requests[i];
    EXPECT_EQ(r.url, c.endpoint);
    EXPECT_EQ(r.method, "POST");
    // A 60-second timeout, against httpGet's 10, and only the form content type header.
    EXPECT_EQ(r.timeoutSeconds, 60.0);
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "application/x-www-form-urlencoded"}}));
    ASSERT_TRUE(r.body);
    // The form is sent byte for byte as the page gave it, with no re-encoding.
    EXPECT_EQ(*r.body, c.form);
    // Only the endpoint is logged, never the form text.
    EXPECT_EQ(log_.lines(), V({"[PostTokenHandler] POST " + c.endpoint}));
  }
}

TEST_F(PostTokenTest, CompletionRepliesAndLogsNoAnswerText) {
  struct Case {
    const char* name;
    URLResponse response;
    std::vector<std::string> logs;
    std::string args;
  } cases[] = {
      {"transport error", Failure("Unsupported URL"), {"[PostTokenHandler] Network error: Unsupported URL"}, R"(null, "Unsupported URL")"},
      {"200", Answer(200, R"({"access_token":"t0k"})"), {"[PostTokenHandler] Response 200"}, R"("{\"access_token\":\"t0k\"}", null)"},
      {"299", Answer(299, "x"), {"[PostTokenHandler] Response 299"}, R"("x", null)"},
      {"204 without bytes", Answer(204, ""), {"[PostTokenHandler] Response 204"}, R"("", null)"},
      {"invalid UTF-8", Answer(200, "\xFF"), {"[PostTokenHandler] Response 200"}, R"("{}", null)"},
      {"400 with text", Answer(400, R"({"error":"invalid_grant"})"), {"[PostTokenHandler] Response 400"},
       R"(null, "HTTP 400: {\"error\":\"invalid_grant\"}")"},
      {"400 invalid UTF-8", Answer(400, "\xC0\x80"), {"[PostTokenHandler] Response 400"}, R"(null, "HTTP 400: {}")"},
      {"400 without bytes", Answer(400, ""), {"[PostTokenHandler] Response 400"}, R"(null, "HTTP 400: ")"},
      {"199", Answer(199, "a"), {"[PostTokenHandler] Response 199"}, R"(null, "HTTP 199: a")"},
      {"300", Answer(300, "b"), {"[PostTokenHandler] Response 300"}, R"(null, "HTTP 300: b")"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The form holds a password-like text; the expected logs name only the status, so neither form
    // nor answer text reaches the log.
    sendText(R"({"endpoint":"http://a/","body":"password=hunter2"})");
    log_.clear();
    fakes_.urlSession->answer(i, c.response);
    // Compare the invalid-UTF-8 rows: postToken passes "{}" where httpGet passed an empty text,
    // and a non-2xx answer's text follows "HTTP n: " in the error, also as "{}" when it isn't
    // UTF-8.
    EXPECT_EQ(log_.lines(), c.logs);
    EXPECT_EQ(lastScript(), "window.kolvane && window.kolvane._onTokenResponse(" + c.args + ")");
  }
}

TEST_F(PostTokenTest, EvaluationErrorIsLogged) {
  webView_->failWith = "ReferenceError: Can't find variable: x";
  // An error reply with no result; its evaluation error is logged after drain under this handler's
  // tag.
  handler_.callbackWithJSON(std::nullopt, std::string("e"));
  fakes_.mainQueue->drain();
  EXPECT_EQ(log_.lines(), V({"[PostTokenHandler] JS callback error: ReferenceError: Can't find variable: x"}));
}

// ---------------------------------------------------------------------------
// "uploadPrintedFile"

// A temporary HOME and output folder, with a second folder outside it.
class UploadTest : public ::testing::Test {
 protected:
  // folder_ is declared first, so out_ and outside_ can copy its paths in the initializer list,
  // and fakes_ precedes handler_ as in the other fixtures.
  UploadTest() : out_(folder_.out), outside_(folder_.outside), handler_(fakes_.platform()) {
    handler_.setWebView(webView_);
  }

  static void Write(const std::string& path, const std::string& content) { test::WriteFile(path, content); }
  // Builds an upload message; the token is a JSON value so tests can send tokens that are not
  // strings.
  static std::string Message(const std::string& path, const nlohmann::json& token = "SECRET-TOKEN",
                             const std::string& endpoint = "https://fax.example/upload") {
    return nlohmann::json({{"path", path}, {"token", token}, {"endpoint", endpoint}}).dump();
  }
  void send(const std::string& text) { handler_.didReceiveScriptMessage(ScriptValue::text(text)); }

  // The upload result of a reply script, read back as the page would.
  static nlohmann::json ResultOf(const std::string& script) {
    // The upload reply passes its result as a single-quoted JS text holding JSON, after first
    // checking that the page's function exists.
    const std::string prefix =
        "window.kolvane && typeof window.kolvane._onUploadResult === 'function' && window.kolvane._onUploadResult('";
    EXPECT_EQ(script.rfind(prefix, 0), 0u) << script;
    EXPECT_EQ(script.substr(script.size() - 2), "')");
    // The text between the opening quote and the final quote and parenthesis.
    const std::string quoted = script.substr(prefix.size(), script.size() - prefix.size() - 2);
    std::string text;
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] != '\\') {
        EXPECT_NE(quoted[i], '\'') << "unescaped quote in " << quoted;
        text.push_back(quoted[i]);
        continue;
      }
      const char next = quoted[++i];
      text.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
    }
    // Parsing throws if the unescaped text is not JSON, which fails the test.
    return nlohmann::json::parse(text);
  }
  nlohmann::json lastResult() {
    fakes_.mainQueue->drain();
    EXPECT_FALSE(webView_->scripts().empty());
    // Returns a null JSON value after recording a failure when no reply arrived, so later
    // comparisons fail instead of reading an empty list.
    return webView_->scripts().empty() ? nlohmann::json() : ResultOf(webView_->scripts().back());
  }
  void expectNoTokenInLog() {
    // Scans each log line for the fixture's default token text.
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
  }

  test::TempOutputFolder folder_;
  std::string out_, outside_;
  FakePlatform fakes_;
  std::shared_ptr<FakeWebView> webView_ = std::make_shared<FakeWebView>();
  UploadPrintedFileHandler handler_;
  LogCapture log_;
};

TEST_F(UploadTest, BodyThatIsNotTextIsIgnored) {
  // Non-text bodies, including an object naming a real file, get neither a reply nor a log line.
  for (const ScriptValue& body : {ScriptValue::object({{"path", ScriptValue::text(out_ + "/a.pdf")}}),
                                  ScriptValue::number(1), ScriptValue::null(), ScriptValue(),
                                  ScriptValue::array({ScriptValue::text("x")})}) {
    handler_.didReceiveScriptMessage(body);
  }
  EXPECT_EQ(fakes_.mainQueue->drain(), 0);
  EXPECT_TRUE(log_.lines().empty());
}

// Every message lacking a string path, token or endpoint gets the same error and log; the reply
// still echoes path when it is a string, and an empty text otherwise.
TEST_F(UploadTest, InvalidMessagesAreAnsweredWithThePathWhenThereIsOne) {
  struct Case {
    const char* name;
    std::string text, path;
  } cases[] = {
      {"not JSON", "path=/x", ""},
      {"empty object", "{}", ""},
      {"array", R"(["/x","t","http://a/"])", ""},
      {"token missing", R"({"path":"/x/a.pdf","endpoint":"http://a/"})", "/x/a.pdf"},
      {"endpoint missing", R"({"path":"/x/a.pdf","token":"t"})", "/x/a.pdf"},
      {"path missing", R"({"token":"t","endpoint":"http://a/"})", ""},
      {"path a number", R"({"path":7,"token":"t","endpoint":"http://a/"})", ""},
      {"endpoint null", R"({"path":"/x/a.pdf","token":"t","endpoint":null})", "/x/a.pdf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    send(c.text);
    EXPECT_EQ(lastResult(), (nlohmann::json{{"path", c.path}, {"error", "Missing path, token, or endpoint"}}));
    EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] Invalid message -- missing path, token, or endpoint"}));
  }
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
}

TEST_F(UploadTest, PathsThatDoNotLeadIntoTheFolderAreNeitherReadNorRemoved) {
  // Setup: a file outside the folder, links from inside to that file and to the outside folder, a
  // FIFO, and a folder named like a PDF.
  Write(outside_ + "/secret.pdf", "outside");
  Write(out_ + "/a.pdf", "inside");
  symlink((outside_ + "/secret.pdf").c_str(), (out_ + "/link.pdf").c_str());
  symlink(outside_.c_str(), (out_ + "/linkdir").c_str());
  mkfifo((out_ + "/fifo.pdf").c_str(), 0600);
  std::filesystem::create_directories(out_ + "/folder.pdf");
  struct Case {
    const char* name;
    std::string path;
  } cases[] = {
      {"outside", outside_ + "/secret.pdf"},
      {"dot-dot", out_ + "/../outside/secret.pdf"},
      {"dot-dot from a sub-folder", out_ + "/sub/../../outside/secret.pdf"},
      {"link to a file outside", out_ + "/link.pdf"},
      {"through a linked folder", out_ + "/linkdir/secret.pdf"},
      {"folder inside", out_ + "/folder.pdf"},
      {"the folder itself", out_},
      {"missing", out_ + "/missing.pdf"},
      {"relative", "a.pdf"},
      {"empty", ""},
      {"FIFO", out_ + "/fifo.pdf"},
      {"system file", "/etc/passwd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    send(Message(c.path));
    // Each path that doesn't resolve to a regular file inside the folder gets the same answer and
    // one log line naming the path, and no request goes out.
    EXPECT_EQ(lastResult(), (nlohmann::json{{"path", c.path}, {"error", "Cannot read file"}}));
    EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] Cannot read file: " + c.path}));
  }
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
  // Nothing is removed: neither the outside target nor the link pointing at it.
  EXPECT_TRUE(Exists(outside_ + "/secret.pdf"));
  EXPECT_TRUE(Exists(out_ + "/link.pdf"));
  expectNoTokenInLog();
}

// A text holding NUL names no file: nothing is read or sent, whatever the
// part before the NUL names.
TEST_F(UploadTest, PathsHoldingNulAreAnsweredAsUnreadable) {
  // The bytes before the NUL name c.pdf, which exists, so these cases show the whole text is
  // refused rather than cut at the NUL.
  Write(out_ + "/c.pdf", "inside");
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string path;
    std::string logged;
  } cases[] = {
      {"climbing out after the NUL", out_ + "/c.pdf" + nul + "/../../../etc/passwd",
       out_ + "/c.pdf\\0/../../../etc/passwd"},
      {"another extension after the NUL", out_ + "/c.pdf" + nul + ".txt", out_ + "/c.pdf\\0.txt"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    send(Message(c.path));
    EXPECT_EQ(lastResult(), (nlohmann::json{{"path", c.path}, {"error", "Cannot read file"}}));
    // The log writes each NUL as the two characters backslash and zero.
    EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] Cannot read file: " + c.logged}));
  }
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
  EXPECT_TRUE(Exists(out_ + "/c.pdf"));
}

TEST_F(UploadTest, RequestCarriesTheExactBodyAndHeadersInOrder) {
  // A file name with a single quote, double quotes, a backslash and non-ASCII, which must reach
  // the multipart header as is.
  const std::string name = "we'ird \"name\\ \xC3\xA9.pdf";
  // 20 bytes: the 19 written, with a NUL and 0xFF inside, plus the literal's closing NUL, so the
  // body must carry binary content unchanged.
  const std::string content("%PDF-1.7\r\n\0\xFF binary", 20);
  Write(out_ + "/sub/" + name, content);
  const std::string path = out_ + "/sub/" + name;
  send(Message(path, "SECRET-TOKEN", "https://fax.example/v2/upload?x=1"));

  ASSERT_EQ(fakes_.urlSession->requests.size(), 1u);
  const URLRequest& r = fakes_.urlSession->requests[0];
  EXPECT_EQ(r.url, "https://fax.example/v2/upload?x=1");
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.timeoutSeconds, 60.0);
  ASSERT_EQ(r.headers.size(), 5u);
  const std::string contentType = r.headers[0].second;
  // The boundary's random part isn't known ahead, so it is read from the Content-Type header and
  // then used to check the whole header list and body.
  ASSERT_EQ(contentType.rfind("multipart/form-data; boundary=Boundary-", 0), 0u) << contentType;
  const std::string boundary = contentType.substr(std::string("multipart/form-data; boundary=").size());
  // All five headers in this order: content type, bearer token, then three fixed app headers.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Content-Type", "multipart/form-data; boundary=" + boundary},
                           {"Authorization", "Bearer SECRET-TOKEN"},
                           {"X-Yorrel-App", "platform=printer;appname=kolvane;appver=" + AppVersionString()},
                           {"X-Yorrel-App-Version", "web"},
                           {"X-Yorrel-Client-Id", "fax-printer-client"}}));
  ASSERT_TRUE(r.body);
  // One file part: opening boundary, disposition with the file's base name, PDF content type,
  // blank line, the content, then the closing boundary with its trailing dashes.
  EXPECT_EQ(*r.body, "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + name +
                         "\"\r\n" + "Content-Type: application/pdf\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n");
  // Size is logged in whole kilobytes: 20 bytes gives 0 KB.
  EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] Uploading " + name + " (0 KB)"}));
  EXPECT_EQ(fakes_.mainQueue->drain(), 0);  // nothing until the answer

  // The answer's path member becomes storagePath, other members such as id are dropped, and the
  // reply's path is the page's own path.
  fakes_.urlSession->answer(0, Answer(200, R"({"path":"fax/42.pdf","id":9})"));
  EXPECT_EQ(lastResult(), (nlohmann::json{{"path", path}, {"storagePath", "fax/42.pdf"}}));
  EXPECT_TRUE(Exists(path)) << "the file stays after a successful upload";
  expectNoTokenInLog();
}

TEST_F(UploadTest, BoundariesAreFreshVersionFourUUIDs) {
  // Two calls must differ; each is "Boundary-" plus a 36-character UUID, 45 characters in all.
  const std::string a = NewMultipartBoundary(), b = NewMultipartBoundary();
  EXPECT_NE(a, b);
  for (const std::string& s : {a, b}) {
    ASSERT_EQ(s.size(), 45u) << s;
    EXPECT_EQ(s.substr(0, 9), "Boundary-");
    const std::string uuid = s.substr(9);
    for (size_t i = 0; i < uuid.size(); ++i) {
      // Hyphens at UUID positions 8, 13, 18 and 23, uppercase hex digits everywhere else.
      if (i == 8 || i == 13 || i == 18 || i == 23)
        EXPECT_EQ(uuid[i], '-') << s;
      else
        EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(uuid[i])) || (uuid[i] >= 'A' && uuid[i] <= 'F')) << s;
    }
    // The version nibble at position 14 is 4, and the variant nibble at 19 is one of 8, 9, A or B.
    EXPECT_EQ(uuid[14], '4') << s;
    EXPECT_NE(std::string("89AB").find(uuid[19]), std::string::npos) << s;
  }
}

TEST_F(UploadTest, TokensOfEveryKindAndLengthsInKilobytes) {
  // A token that isn't a string goes into Authorization as its JSON text after "Bearer ".
  struct Case {
    const char* name;
    nlohmann::json token;
    std::string authorization;
    size_t size;
    std::string kb;
  } cases[] = {
      {"empty token, empty file", "", "Bearer ", 0, "0"},
      {"number token", 12345, "Bearer 12345", 1023, "0"},
      {"fraction token", 1.5, "Bearer 1.5", 1024, "1"},
      {"true token", true, "Bearer true", 2047, "1"},
      {"null token", nullptr, "Bearer null", 2048, "2"},
      {"object token", nlohmann::json{{"a", 1}}, R"(Bearer {"a":1})", 5000, "4"},
  };
  // Kilobytes are whole 1024-byte units rounded down: 1023 gives 0, 1024 and 2047 give 1, 2048
  // gives 2, 5000 gives 4.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string path = out_ + "/f" + std::to_string(i) + ".pdf";
    Write(path, std::string(c.size, 'x'));
    send(Message(path, c.token));
    ASSERT_EQ(fakes_.urlSession->requests.size(), i + 1);
    // Authorization is the second header, the order the previous test fixes.
    EXPECT_EQ(fakes_.urlSession->requests[i].headers[1].second, c.authorization);
    EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] Uploading f" + std::to_string(i) + ".pdf (" + c.kb + " KB)"}));
  }
}

TEST_F(UploadTest, CompletionOutcomes) {
  const std::string path = out_ + "/a.pdf";
  Write(path, "%PDF");
  struct Case {
    const char* name;
    URLResponse response;
    std::string log;
    nlohmann::json result;
  } cases[] = {
      {"transport error", Failure("The request timed out"), "[uploadPrintedFile] Network error: The request timed out",
       {{"path", path}, {"error", "The request timed out"}}},
      {"199", Answer(199, "early"), "[uploadPrintedFile] HTTP 199: early", {{"path", path}, {"error", "HTTP 199"}}},
      {"300", Answer(300, "moved"), "[uploadPrintedFile] HTTP 300: moved", {{"path", path}, {"error", "HTTP 300"}}},
      {"401", Answer(401, "denied"), "[uploadPrintedFile] HTTP 401: denied", {{"path", path}, {"error", "HTTP 401"}}},
      {"500 invalid UTF-8", Answer(500, "\xFF"), "[uploadPrintedFile] HTTP 500: (null)", {{"path", path}, {"error", "HTTP 500"}}},
      {"200 with path", Answer(200, R"({"path":"s/1"})"), "[uploadPrintedFile] OK -> s/1", {{"path", path}, {"storagePath", "s/1"}}},
      {"299", Answer(299, R"({"path":"s/2"})"), "[uploadPrintedFile] OK -> s/2", {{"path", path}, {"storagePath", "s/2"}}},
      {"not JSON", Answer(200, "OK"), "[uploadPrintedFile] OK -> (null)", {{"path", path}, {"storagePath", ""}}},
      {"no path member", Answer(201, R"({"id":1})"), "[uploadPrintedFile] OK -> (null)", {{"path", path}, {"storagePath", ""}}},
      {"array answer", Answer(200, R"([{"path":"x"}])"), "[uploadPrintedFile] OK -> (null)", {{"path", path}, {"storagePath", ""}}},
      {"number path", Answer(200, R"({"path":42})"), "[uploadPrintedFile] OK -> 42", {{"path", path}, {"storagePath", 42}}},
      {"null path", Answer(200, R"({"path":null})"), "[uploadPrintedFile] OK -> null", {{"path", path}, {"storagePath", nullptr}}},
      {"object path", Answer(200, R"({"path":{"k":"v"}})"), R"([uploadPrintedFile] OK -> {"k":"v"})",
       {{"path", path}, {"storagePath", {{"k", "v"}}}}},
  };
  // Each round sends again and answers its own request; the log is cleared after the Uploading
  // line.
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    send(Message(path));
    log_.clear();
    fakes_.urlSession->answer(i, c.response);
    // A 2xx answer's path member of any JSON type becomes storagePath, or an empty text when the
    // answer is no object with a path, the log then showing (null); a non-2xx answer logs its
    // text, or (null) when not UTF-8, while the reply carries only "HTTP n".
    EXPECT_EQ(log_.lines(), V({c.log}));
    EXPECT_EQ(lastResult(), c.result);
  }
  expectNoTokenInLog();
}

// Records, with each alert, how many replies the page had received by then.
class OrderRecordingAlerts final : public AlertPresenter {
 public:
  // Shares the fixture's view so it can read how many scripts were evaluated when the alert came.
  explicit OrderRecordingAlerts(std::shared_ptr<FakeWebView> view) : view_(std::move(view)) {}
  // Records instead of showing a window; repliesBefore of 1 means the reply was evaluated before
  // the alert.
  void runModal(const std::string& title, const std::string& message) override {
    shown.push_back({title, message, view_->scripts().size()});
  }
  struct Shown {
    std::string title, message;
    size_t repliesBefore;
  };
  std::vector<Shown> shown;

 private:
  std::shared_ptr<FakeWebView> view_;
};

TEST_F(UploadTest, FileOverTheLimitIsRemovedAnsweredThenAlerted) {
  auto alerts = std::make_shared<OrderRecordingAlerts>(webView_);
  // A handler of its own, on a copy of the fake platform whose alerts are replaced by the
  // recorder.
  Platform platform = fakes_.platform();
  platform.alerts = alerts;
  UploadPrintedFileHandler handler(platform);
  handler.setWebView(webView_);

  const std::string name = "big \"one\".pdf";
  const std::string path = out_ + "/" + name;
  // A sparse file one byte past the limit, so little disk space is used; the logged size 157286401
  // is kMaxUploadBytes + 1.
  ASSERT_TRUE(test::MakeSparseFile(path, kMaxUploadBytes + 1));
  handler.didReceiveScriptMessage(ScriptValue::text(Message(path)));
  // The file is removed at once, inside the message call, while reply and alert wait for the main
  // queue.
  EXPECT_FALSE(Exists(path));
  EXPECT_TRUE(fakes_.urlSession->requests.empty());
  EXPECT_EQ(log_.lines(), V({"[uploadPrintedFile] File too large: 157286401 bytes - deleting and alerting user."}));
  EXPECT_TRUE(alerts->shown.empty()) << "the alert waits for the main queue";

  fakes_.mainQueue->drain();
  ASSERT_EQ(webView_->scripts().size(), 1u);
  // The reply reports native_handled as its error and is evaluated before the alert is raised.
  EXPECT_EQ(ResultOf(webView_->scripts()[0]), (nlohmann::json{{"path", path}, {"error", "native_handled"}}));
  ASSERT_EQ(alerts->shown.size(), 1u);
  EXPECT_EQ(alerts->shown[0].repliesBefore, 1u);
  EXPECT_EQ(alerts->shown[0].title, "File cannot be faxed");
  // The size shows as 150 MB after rounding, and the name's own quotes are not escaped.
  EXPECT_EQ(alerts->shown[0].message, "The file \"big \"one\".pdf\" is too large to fax (150 MB). The limit is 150 MB.");
}

TEST_F(UploadTest, OverTheLimitThroughALinkRemovesTheCheckedFileNotTheLink) {
  const std::string real = out_ + "/sub/real.pdf";
  // Five bytes past the limit, in a sub-folder of the output folder.
  ASSERT_TRUE(test::MakeSparseFile(real, kMaxUploadBytes + 5));
  // A link outside the folder that leads in: the page's path itself must not
  // be what is removed.
  symlink(real.c_str(), (outside_ + "/door.pdf").c_str());
  send(Message(outside_ + "/door.pdf"));
  // The outside path is accepted because it resolves into the folder; the resolved file is what is
  // checked and removed.
  EXPECT_FALSE(Exists(real));
  EXPECT_TRUE(Exists(outside_ + "/door.pdf"));
  EXPECT_EQ(lastResult()["error"], "native_handled");
}

TEST(UploadAlertText, RoundsTheLengthInMegabytes) {
  // Megabytes are 1024 × 1024 bytes rounded to nearest: one byte over 150 shows 150, 150 MB plus
  // half a megabyte plus one byte shows 151, and the limit always reads 150 MB.
  EXPECT_EQ(FileTooLargeAlertText("a.pdf", 157286401), "The file \"a.pdf\" is too large to fax (150 MB). The limit is 150 MB.");
  EXPECT_EQ(FileTooLargeAlertText("a.pdf", 200ull << 20), "The file \"a.pdf\" is too large to fax (200 MB). The limit is 150 MB.");
  EXPECT_EQ(FileTooLargeAlertText("a.pdf", (150ull << 20) + (1ull << 19) + 1), "The file \"a.pdf\" is too large to fax (151 MB). The limit is 150 MB.");
}

TEST_F(UploadTest, LinkInsideTheFolderToAFileInsideIsUploaded) {
  // A link inside the folder to a file inside is allowed: the multipart filename is the link's own
  // name, the bytes are the target's.
  Write(out_ + "/sub/real.pdf", "real");
  symlink((out_ + "/sub/real.pdf").c_str(), (out_ + "/alias.pdf").c_str());
  send(Message(out_ + "/alias.pdf"));
  ASSERT_EQ(fakes_.urlSession->requests.size(), 1u);
  EXPECT_NE(fakes_.urlSession->requests[0].body->find("filename=\"alias.pdf\"\r\n"), std::string::npos);
  EXPECT_NE(fakes_.urlSession->requests[0].body->find("\r\n\r\nreal\r\n--"), std::string::npos);
}

TEST_F(UploadTest, GoneWebViewDropsTheReply) {
  Write(out_ + "/a.pdf", "x");
  send(Message(out_ + "/a.pdf"));
  // The answer arrives after the view is gone; the queued reply still runs as one task with no
  // view left to receive it.
  webView_.reset();
  fakes_.urlSession->answer(0, Answer(200, "{}"));
  EXPECT_EQ(fakes_.mainQueue->drain(), 1);
}

// ---------------------------------------------------------------------------
// JSON from the page or a server is read with a depth limit

// `depth` arrays around `inner`: "[[...inner...]]".
std::string Nested(int depth, const std::string& inner = "1") {
  // Example: Nested(2) is "[[1]]"; Nested(0) is just the inner text.
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

// `depth` objects around 1: {"k":{"k":...1}}.
std::string NestedObjects(int depth) {
  std::string out;
  // Example: NestedObjects(2) is {"k":{"k":1}}.
  for (int i = 0; i < depth; ++i) out += "{\"k\":";
  return out + "1" + std::string(static_cast<size_t>(depth), '}');
}

TEST(BoundedJSONTest, NestingPastTheLimitCountsAsNotParsed) {
  struct Case {
    const char* name;
    std::string text;
    bool parsed;
  } cases[] = {
      {"at the limit", Nested(kMaxJSONDepth), true},
      {"one past the limit", Nested(kMaxJSONDepth + 1), false},
      {"100 000 levels", Nested(100000), false},
      {"objects at the limit", NestedObjects(kMaxJSONDepth), true},
      {"deep objects", NestedObjects(100000), false},
      {"deep inside a member", R"({"id":"1","url":"http://a/","x":)" + Nested(100000) + "}", false},
      {"deep but unbalanced", std::string(100000, '['), false},
      {"shallow object", R"({"a":[1,{"b":null}]})", true},
      {"not JSON", "{", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // At exactly kMaxJSONDepth levels the value parses; one level more, deep nesting anywhere
    // inside, or broken text gives a discarded value.
    const auto value = ParseBoundedJSON(c.text);
    EXPECT_EQ(!value.is_discarded(), c.parsed);
    // Whatever was kept can be written back without exhausting the stack.
    if (!value.is_discarded()) {
      // dump recurses over the value, so this also shows no kept value is deep enough to strain
      // the stack.
      EXPECT_FALSE(value.dump().empty());
    }
  }
}

// Every message that carries JSON, and the upload's answer, with a value
// nested far past the limit: each takes the road of a text that is no JSON.
TEST(BoundedJSONTest, EveryReaderTreatsDeepJSONAsNotParsed) {
  // One set of fakes, view and log is shared by four handlers in turn; no request is sent before
  // the last block, so its request is index 0.
  test::TempOutputFolder folder;
  const std::string deep = Nested(100000);
  const std::string path = folder.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  FakePlatform fakes;
  auto webView = std::make_shared<FakeWebView>();
  LogCapture log;
  const auto lastScript = [&] {
    fakes.mainQueue->drain();
    return webView->scripts().empty() ? std::string() : webView->scripts().back();
  };

  {
    SCOPED_TRACE("httpGet: the whole message deep");
    HttpGetHandler handler(fakes.platform());
    handler.setWebView(webView);
    // Both the deep text alone and a valid message with a deep extra member take the
    // invalid-message road, logging twice.
    handler.didReceiveScriptMessage(ScriptValue::text(deep));
    handler.didReceiveScriptMessage(ScriptValue::text(R"({"id":"1","url":"http://a/","x":)" + deep + "}"));
    EXPECT_EQ(log.lines(), V({"[httpGet] Invalid message -- missing id or url",
                              "[httpGet] Invalid message -- missing id or url"}));
    EXPECT_TRUE(fakes.urlSession->requests.empty());
  }
  {
    SCOPED_TRACE("postToken: deep beside its members");
    PostTokenHandler handler(fakes.platform());
    handler.setWebView(webView);
    // Valid endpoint and body don't help: the deep sibling leaves the whole text unparsed, so the
    // reply is the missing-member error.
    handler.didReceiveScriptMessage(ScriptValue::text(R"({"endpoint":"http://a/","body":"x","y":)" + deep + "}"));
    EXPECT_EQ(lastScript(), "window.kolvane && window.kolvane._onTokenResponse(null, \"Missing endpoint or body\")");
    EXPECT_TRUE(fakes.urlSession->requests.empty());
  }
  {
    SCOPED_TRACE("uploadPrintedFile: a deep token");
    log.clear();
    UploadPrintedFileHandler handler(fakes.platform());
    handler.setWebView(webView);
    // Any JSON value can be a token, yet a deep one fails the parse and gives the invalid-message
    // log.
    handler.didReceiveScriptMessage(
        ScriptValue::text(R"({"path":")" + path + R"(","endpoint":"http://a/","token":)" + deep + "}"));
    EXPECT_EQ(log.lines(), V({"[uploadPrintedFile] Invalid message -- missing path, token, or endpoint"}));
    EXPECT_TRUE(fakes.urlSession->requests.empty());
  }
  {
    SCOPED_TRACE("uploadPrintedFile: a deep \"path\" in the service's answer");
    log.clear();
    UploadPrintedFileHandler handler(fakes.platform());
    handler.setWebView(webView);
    handler.didReceiveScriptMessage(ScriptValue::text(
        nlohmann::json({{"path", path}, {"token", "t"}, {"endpoint", "http://a/"}}).dump()));
    ASSERT_EQ(fakes.urlSession->requests.size(), 1u);
    log.clear();
    // The service's answer is read with the same limit: a deep path member counts as no path, so
    // storagePath is empty and the log shows (null).
    fakes.urlSession->answer(0, Answer(200, R"({"path":)" + deep + "}"));
    EXPECT_EQ(log.lines(), V({"[uploadPrintedFile] OK -> (null)"}));
    const std::string script = lastScript();
    EXPECT_NE(script.find(R"("storagePath":"")"), std::string::npos) << script.substr(0, 300);
  }
}

}  // namespace
}  // namespace kp

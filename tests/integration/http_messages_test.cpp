// "httpGet" and "postToken" through the real libcurl session to a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "CurlURLSession.h"
#include "Fakes.h"
#include "HttpGetHandler.h"
#include "LoopbackHttp.h"
#include "PostTokenHandler.h"
#include "http_test_support.h"
#include "wait_for.h"

namespace kp {
namespace {

using test::FakePlatform;
using test::FakeWebView;
using test::Hex;

// Percent-encodes every byte but letters and digits, for query values.
std::string Query(const std::string& value) {
  // Each byte is tested as unsigned char, since std::isalnum on a negative char value is
  // undefined; every byte outside letters and digits, including each byte of a multi-byte UTF-8
  // character, becomes "%" followed by Hex of that one byte.
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out += "%" + Hex(std::string(1, static_cast<char>(c)));
    }
  }
  return out;
}

class HttpMessagesLoopbackTest : public ::testing::Test {
 protected:
  // Runs once, before the suite's first fixture is constructed, so every CurlURLSession below is
  // created after ClearProxyEnvironment has run.
  static void SetUpTestSuite() { test::ClearProxyEnvironment(); }

  // All members are already built in declaration order when this body runs; both handlers get a
  // copy of the fake platform whose urlSession is the one real session, so they send through the
  // same libcurl session and reply into the same fake web view.
  HttpMessagesLoopbackTest() {
    Platform platform = fakes_.platform();
    platform.urlSession = session_;
    get_ = std::make_unique<HttpGetHandler>(platform);
    post_ = std::make_unique<PostTokenHandler>(platform);
    get_->setWebView(webView_);
    post_->setWebView(webView_);
  }

  // Sends one message and waits for its one reply (a hang guard, not a measurement).
  std::string reply(ScriptMessageHandler& handler, const std::string& text) {
    // The script count taken before sending is what tells this reply apart from scripts left by
    // earlier cases.
    const size_t before = webView_->scripts().size();
    handler.didReceiveScriptMessage(ScriptValue::text(text));
    // The handler answers by queueing work on the fake main queue; once anything is pending, drain
    // runs it on the test thread, which writes the reply script. WaitFor's result is not checked:
    // on a timeout the count check below reports the failure.
    test::WaitFor([&] { return fakes_.mainQueue->pending() > 0; }, std::chrono::seconds(60),
                  std::chrono::milliseconds(10));
    fakes_.mainQueue->drain();
    const auto scripts = webView_->scripts();
    // Zero or several new scripts both fail the test, and the empty string then makes the caller's
    // expected-script comparison fail as well.
    if (scripts.size() != before + 1) {
      ADD_FAILURE() << "expected one reply";
      return "";
    }
    return scripts.back();
  }
  std::string httpGet(const std::string& url) {
    // The id is always "r", which is why every expected _onHttpGetResponse call starts with "r".
    return reply(*get_, nlohmann::json({{"id", "r"}, {"url", url}}).dump());
  }
  // The default form "grant_type=x" is what PostTokenAnswers checks as the first recorded body and
  // what its 307 case expects echoed back.
  std::string postToken(const std::string& endpoint, const std::string& form = "grant_type=x") {
    return reply(*post_, nlohmann::json({{"endpoint", endpoint}, {"body", form}}).dump());
  }

  // Declared first, so the server is built before and destroyed after the session and handlers
  // that send to it.
  test::LoopbackHttpServer server_;
  std::shared_ptr<CurlURLSession> session_ = std::make_shared<CurlURLSession>();
  FakePlatform fakes_;
  std::shared_ptr<FakeWebView> webView_ = std::make_shared<FakeWebView>();
  std::unique_ptr<HttpGetHandler> get_;
  std::unique_ptr<PostTokenHandler> post_;
  test::LogCapture log_;
};

// The cases bound the status rule: 200, 204 and 299 answer with the body text in the second
// argument, while 300 and 404 answer with "HTTP" and the code in the third. A redirect is
// followed, so the final 404 decides, and a body that is not valid UTF-8 answers with an empty
// text rather than an error.
TEST_F(HttpMessagesLoopbackTest, HttpGetAnswers) {
  const std::string hostile = "{\"q\":\"it's \\\"x\\\" \\\\ \n\r\t \xC3\xA9 \xF0\x9F\x93\xA0\"}";
  struct Case {
    const char* name;
    std::string path;
    std::string args;
  } cases[] = {
      {"200", "/status/200", R"("r", "status 200", null)"},
      {"204 without a body", "/status/204", R"("r", "", null)"},
      {"299", "/status/299", R"("r", "status 299", null)"},
      {"300", "/status/300", R"("r", null, "HTTP 300")"},
      {"404", "/status/404", R"("r", null, "HTTP 404")"},
      {"redirect followed, final status decides", "/redirect?code=302&to=/status/404", R"("r", null, "HTTP 404")"},
      {"invalid UTF-8", "/bytes?hex=" + Hex("{\"a\":\"\xC3\x28\"}"), R"("r", "", null)"},
      {"hostile text unchanged", "/bytes?hex=" + Hex(hostile), "\"r\", " + nlohmann::json(hostile).dump() + ", null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string url = server_.url(c.path);
    EXPECT_EQ(httpGet(url), "window.kolvane && window.kolvane._onHttpGetResponse(" + c.args + ")");
    const auto lines = log_.lines();
    // Exactly two lines per request: the GET line, then one outcome line that starts with the
    // handler's tag and names the url the page asked for, even when a redirect led elsewhere.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[httpGet] GET " + url);
    EXPECT_EQ(lines[1].rfind("[httpGet] ", 0), 0u);
    EXPECT_NE(lines[1].find(" " + url), std::string::npos) << "logs the page's url, not the final one";
  }
  // Every request the server saw, redirect hops included, must have asked for JSON.
  for (const auto& seen : server_.requests()) EXPECT_EQ(seen.header("Accept"), "application/json");
}

// Answers are bounded once decoded: the session asks for compression and
// decodes it, and an answer past 64 MiB fails like a transport error.
TEST_F(HttpMessagesLoopbackTest, CompressedAnswersAreBoundedOnceDecoded) {
  const std::string tooLarge = kAnswerTooLargeError;
  struct Case {
    const char* name;
    size_t decoded;
    bool answered;
  } cases[] = {
      {"a small answer", 1000, true},
      {"exactly the bound", kMaxAnswerBytes, true},
      {"one byte past the bound", kMaxAnswerBytes + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string url = server_.url("/gzip?bytes=" + std::to_string(c.decoded));
    const std::string script = httpGet(url);
    if (c.answered) {
      // EXPECT_TRUE rather than EXPECT_EQ, so a failure prints only the script's size and first
      // 120 bytes instead of a script of up to 64 MiB.
      EXPECT_TRUE(script == "window.kolvane && window.kolvane._onHttpGetResponse(\"r\", \"" +
                                test::LoopbackHttpServer::Letters(c.decoded) + "\", null)")
          << script.size() << " bytes: " << script.substr(0, 120);
      EXPECT_EQ(log_.lines(), std::vector<std::string>({"[httpGet] GET " + url, "[httpGet] 200 " + url}));
    } else {
      EXPECT_EQ(script, "window.kolvane && window.kolvane._onHttpGetResponse(\"r\", null, \"" + tooLarge + "\")");
      EXPECT_EQ(log_.lines(), std::vector<std::string>({"[httpGet] GET " + url, "[httpGet] Error: " + tooLarge}));
    }
  }
  // The same answer, one byte over the bound, sent through the token handler with body "x=1" must
  // fail as its network error.
  const std::string endpoint = server_.url("/gzip?bytes=" + std::to_string(kMaxAnswerBytes + 1));
  log_.clear();
  EXPECT_EQ(reply(*post_, nlohmann::json({{"endpoint", endpoint}, {"body", "x=1"}}).dump()),
            "window.kolvane && window.kolvane._onTokenResponse(null, \"" + tooLarge + "\")");
  EXPECT_EQ(log_.lines(), std::vector<std::string>({"[PostTokenHandler] POST " + endpoint,
                                                    "[PostTokenHandler] Network error: " + tooLarge}));
  // Every request of this test, GET and POST alike, must have offered gzip.
  for (const auto& seen : server_.requests())
    EXPECT_NE(seen.header("Accept-Encoding").find("gzip"), std::string::npos) << seen.header("Accept-Encoding");
}

// A lower-case file scheme, an upper-case one and a redirect into one must each end as an error
// answer, with no text of the file in the script.
TEST_F(HttpMessagesLoopbackTest, HttpGetNeverReadsLocalFiles) {
  for (const std::string& url : std::vector<std::string>{"file:///etc/passwd", "FILE:///etc/passwd", server_.url("/redirect?code=302&to=file:///etc/passwd")}) {
    SCOPED_TRACE(url);
    log_.clear();
    const std::string script = httpGet(url);
    EXPECT_EQ(script.find("root"), std::string::npos) << script;
    EXPECT_NE(script.find("_onHttpGetResponse(\"r\", null, \""), std::string::npos) << script;
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("[httpGet] Error: ", 0), 0u) << lines[1];
  }
}

// Unlike httpGet, a body that is not valid UTF-8 becomes "{}", both as a 200 answer and inside a
// 400 error; a 307 redirect must resend the POST with its form, which /echo returns as method and
// body.
TEST_F(HttpMessagesLoopbackTest, PostTokenAnswers) {
  struct Case {
    const char* name;
    std::string path;
    std::string args;
    std::string statusLine;
  } cases[] = {
      {"200", "/upload?body=" + Query(R"({"access_token":"abc"})"), R"("{\"access_token\":\"abc\"}", null)",
       "[PostTokenHandler] Response 200"},
      {"204 without a body", "/upload?status=204&body=", R"("", null)", "[PostTokenHandler] Response 204"},
      {"400 with its text", "/upload?status=400&body=" + Query("bad grant"), R"(null, "HTTP 400: bad grant")",
       "[PostTokenHandler] Response 400"},
      {"invalid UTF-8", "/upload?body=%FF%FE", R"("{}", null)", "[PostTokenHandler] Response 200"},
      {"400 invalid UTF-8", "/upload?status=400&body=%FF", R"(null, "HTTP 400: {}")", "[PostTokenHandler] Response 400"},
      {"307 keeps the form", "/redirect?code=307&to=/echo", R"("POST:grant_type=x", null)", "[PostTokenHandler] Response 200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string endpoint = server_.url(c.path);
    EXPECT_EQ(postToken(endpoint), "window.kolvane && window.kolvane._onTokenResponse(" + c.args + ")");
    EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[PostTokenHandler] POST " + endpoint, c.statusLine}));
  }
  const auto seen = server_.requests();
  // The first recorded request must carry the default form with the form content type.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].body, "grant_type=x");
  EXPECT_EQ(seen[0].header("Content-Type"), "application/x-www-form-urlencoded");
}

// The endpoints are a file URL, text that is no URL, an empty string and a loopback port with
// nothing listening; each must answer with a null token and an error text, log a network error,
// and never reach the test server.
TEST_F(HttpMessagesLoopbackTest, PostTokenTransportErrors) {
  for (const std::string& endpoint : std::vector<std::string>{"file:///etc/passwd", "not a url", "",
                                     "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/token"}) {
    SCOPED_TRACE(endpoint);
    log_.clear();
    const std::string script = postToken(endpoint);
    EXPECT_EQ(script.rfind("window.kolvane && window.kolvane._onTokenResponse(null, \"", 0), 0u) << script;
    EXPECT_EQ(script.find("root"), std::string::npos) << script;
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[PostTokenHandler] POST " + endpoint);
    EXPECT_EQ(lines[1].rfind("[PostTokenHandler] Network error: ", 0), 0u) << lines[1];
  }
  EXPECT_TRUE(server_.requests().empty());
}

}  // namespace
}  // namespace kp

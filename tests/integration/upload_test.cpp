// "uploadPrintedFile" through the real libcurl session to a real HTTP server on loopback.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "AppVersion.h"
#include "CurlURLSession.h"
#include "Fakes.h"
#include "LoopbackHttp.h"
#include "UploadPrintedFileHandler.h"
#include "http_test_support.h"
#include "wait_for.h"

namespace kp {
namespace {

using test::FakePlatform;
using test::FakeWebView;

class UploadLoopbackTest : public ::testing::Test {
 protected:
  // libcurl reads proxy settings from environment variables, so they are cleared once per suite to
  // keep loopback requests direct.
  static void SetUpTestSuite() { test::ClearProxyEnvironment(); }

  // Each fixture swaps the fake platform's URL session for a real CurlURLSession so requests
  // really go over loopback, and attaches the web view before any message can produce a reply
  // script.
  UploadLoopbackTest() {
    platform_ = fakes_.platform();
    platform_.urlSession = session_;
    handler_ = std::make_unique<UploadPrintedFileHandler>(platform_);
    handler_->setWebView(webView_);
  }

  // Builds the script message the handler parses; the default token is the string
  // expectNoTokenInLog looks for.
  static std::string Message(const std::string& path, const std::string& endpoint,
                             const std::string& token = "SECRET-TOKEN") {
    return nlohmann::json({{"path", path}, {"token", token}, {"endpoint", endpoint}}).dump();
  }

  // Sends one message and waits for its one reply; the wait guards against a
  // hang and measures nothing.
  nlohmann::json upload(const std::string& message) {
    // Counting scripts first lets the check below demand exactly one new reply per message.
    const size_t before = webView_->scripts().size();
    handler_->didReceiveScriptMessage(ScriptValue::text(message));
    // The reply is posted to the main queue from libcurl's side, so the test polls every 10 ms,
    // for up to 60 s, until a task is pending, then drains it to run the script on the web view.
    test::WaitFor([&] { return fakes_.mainQueue->pending() > 0; }, std::chrono::seconds(60),
                  std::chrono::milliseconds(10));
    fakes_.mainQueue->drain();
    const auto scripts = webView_->scripts();
    if (scripts.size() != before + 1) {
      ADD_FAILURE() << "expected one reply, got " << scripts.size() - before;
      // A null result makes every later equality check fail instead of reading a stale script.
      return nullptr;
    }
    return ResultOf(scripts.back());
  }

  // The result object inside window.kolvane._onUploadResult('...').
  static nlohmann::json ResultOf(const std::string& script) {
    const size_t open = script.find("_onUploadResult('");
    // Seventeen is the length of "_onUploadResult('" and the final two characters dropped are
    // "')", so the script must end right after the closing parenthesis.
    const std::string quoted = script.substr(open + 17, script.size() - open - 17 - 2);
    std::string text;
    for (size_t i = 0; i < quoted.size(); ++i) {
      if (quoted[i] != '\\') {
        text.push_back(quoted[i]);
        continue;
      }
      // Backslash-n and backslash-r become newline and carriage return; any other escaped
      // character, such as a quote or backslash, is kept as itself.
      const char next = quoted[++i];
      text.push_back(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
    }
    return nlohmann::json::parse(text);
  }

  // The token must appear in no captured log line, whatever the outcome.
  void expectNoTokenInLog() {
    for (const auto& line : log_.lines()) EXPECT_EQ(line.find("SECRET-TOKEN"), std::string::npos) << line;
  }

  test::TempOutputFolder folder_;
  test::LoopbackHttpServer server_;
  std::shared_ptr<CurlURLSession> session_ = std::make_shared<CurlURLSession>();
  FakePlatform fakes_;
  Platform platform_;
  std::shared_ptr<FakeWebView> webView_ = std::make_shared<FakeWebView>();
  std::unique_ptr<UploadPrintedFileHandler> handler_;
  test::LogCapture log_;
};

// The request as it goes over the wire, read by a raw socket server: the
// server library would parse the multipart body and hide its bytes.
TEST_F(UploadLoopbackTest, SendsTheExactBytesAndHeadersInOrder) {
  const std::string name = "Invoice \"Q3\" it's\\ \xC3\xA9_7_20261216_101500.pdf";
  const std::string path = folder_.out + "/" + name;
  // The explicit length 11 keeps the embedded NUL, and the CRLF and dash bytes check that the body
  // is sent verbatim, not reinterpreted.
  const std::string content = std::string("%PDF-1.4\r\n") + std::string("\0\x01\xFF\r\n--x--\r\n", 11) + "%%EOF";
  test::WriteFile(path, content);
  // A raw socket server keeps the exact request bytes and answers with this JSON, whose path
  // becomes storagePath.
  test::RawHttpServer raw(/*answer=*/true, R"({"path":"fax/9.pdf"})");

  const auto result = upload(Message(path, raw.url("/v1/upload?x=1")));
  EXPECT_EQ(result, (nlohmann::json{{"path", path}, {"storagePath", "fax/9.pdf"}}));

  const std::string wire = raw.raw();
  const size_t headEnd = wire.find("\r\n\r\n");
  ASSERT_NE(headEnd, std::string::npos) << wire;
  // The head keeps the last header's CRLF so every header can be searched as a full CRLF-delimited
  // line.
  const std::string head = wire.substr(0, headEnd + 2);
  const std::string body = wire.substr(headEnd + 4);
  EXPECT_EQ(head.substr(0, head.find("\r\n")), "POST /v1/upload?x=1 HTTP/1.1");

  const size_t b = head.find("boundary=Boundary-");
  ASSERT_NE(b, std::string::npos) << head;
  // Skipping the nine characters of "boundary=" leaves a 45-character boundary beginning
  // "Boundary-", used to rebuild the expected body.
  const std::string boundary = head.substr(b + 9, 45);
  EXPECT_EQ(body, "--" + boundary + "\r\n" + "Content-Disposition: form-data; name=\"file\"; filename=\"" + name +
                      "\"\r\n" + "Content-Type: application/pdf\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n");

  // The five headers, in the order they were set.
  const std::string ours[] = {
      "\r\nContent-Type: multipart/form-data; boundary=" + boundary + "\r\n",
      "\r\nAuthorization: Bearer SECRET-TOKEN\r\n",
      "\r\nX-Yorrel-App: platform=printer;appname=kolvane;appver=" + AppVersionString() + "\r\n",
      "\r\nX-Yorrel-App-Version: web\r\n",
      "\r\nX-Yorrel-Client-Id: fax-printer-client\r\n",
  };
  // The request line comes first, so each header's offset must exceed the previous one, starting
  // from 0.
  size_t last = 0;
  for (const auto& line : ours) {
    const size_t at = head.find(line);
    ASSERT_NE(at, std::string::npos) << line << " not in\n" << head;
    EXPECT_GT(at, last) << line;
    last = at;
  }
  // Content-Length must match the body bytes actually received.
  EXPECT_NE(head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos) << head;

  // The 26-byte file is logged as 0 KB.
  EXPECT_EQ(log_.lines(), (std::vector<std::string>{"[uploadPrintedFile] Uploading " + name + " (0 KB)",
                                                    "[uploadPrintedFile] OK -> fax/9.pdf"}));
  // A successful upload leaves the local file in place.
  EXPECT_TRUE(test::Exists(path));
  expectNoTokenInLog();
}

TEST_F(UploadLoopbackTest, StatusDecidesTheOutcome) {
  const std::string path = folder_.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  // Each case pairs a server query selecting status and body with the result JSON expected back.
  struct Case {
    const char* name;
    std::string query;
    nlohmann::json result;
  } cases[] = {
      {"200", "status=200", {{"path", path}, {"storagePath", "stored/1"}}},
      {"204 without a body", "status=204&body=", {{"path", path}, {"storagePath", ""}}},
      {"299", "status=299&body=%7B%22path%22%3A7%7D", {{"path", path}, {"storagePath", 7}}},
      {"300", "status=300", {{"path", path}, {"error", "HTTP 300"}}},
      {"400", "status=400", {{"path", path}, {"error", "HTTP 400"}}},
      {"404", "status=404", {{"path", path}, {"error", "HTTP 404"}}},
      {"redirect 307 to a success", "", {{"path", path}, {"storagePath", "stored/1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty query selects the redirect case, which ends at /upload with the server's default
    // success answer.
    const std::string endpoint = c.query.empty() ? server_.url("/redirect?code=307&to=/upload")
                                                 : server_.url("/upload?" + c.query);
    EXPECT_EQ(upload(Message(path, endpoint)), c.result);
  }
  // The redirect re-sent the whole body.
  const auto seen = server_.requests();
  // The 307 case yields two requests, the redirect and the re-sent upload, hence one more than the
  // number of cases.
  ASSERT_EQ(seen.size(), std::size(cases) + 1);
  EXPECT_EQ(seen.back().path, "/upload");
  // Every case sends the same file, so the first request's Content-Length is the full body size
  // the redirected request must repeat.
  EXPECT_EQ(seen.back().header("Content-Length"), seen.front().header("Content-Length"));
  EXPECT_NE(seen.back().header("Content-Length"), "0");
}

// HTTP/1.1 makes any 1xx status interim: a server that answers 199 alone
// gives the client no final answer, which is a failure, never a success.
TEST_F(UploadLoopbackTest, StatusBelow200IsAFailure) {
  const std::string path = folder_.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  // 199 falls outside the 200 to 299 success range seen in StatusDecidesTheOutcome.
  const auto result = upload(Message(path, server_.url("/upload?status=199")));
  ASSERT_TRUE(result.contains("error")) << result;
  EXPECT_FALSE(result.contains("storagePath"));
}

TEST_F(UploadLoopbackTest, EndpointsThatAreNotHttpFailAsTransportErrors) {
  const std::string path = folder_.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  // Non-HTTP schemes, an unparsable string, an empty endpoint, a scheme-less address and a
  // redirect to a file URL must all fail before any status is known.
  for (const std::string& endpoint : std::vector<std::string>{"file:///etc/passwd", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/",
                                     "not a url", "", "127.0.0.1:" + std::to_string(server_.port()) + "/upload",
                                     server_.url("/redirect?code=307&to=file:///etc/passwd")}) {
    SCOPED_TRACE(endpoint);
    // Clearing per endpoint lets each iteration expect exactly the Uploading line and the Network
    // error line.
    log_.clear();
    const auto result = upload(Message(path, endpoint));
    ASSERT_TRUE(result.contains("error")) << result;
    const std::string error = result["error"];
    EXPECT_FALSE(error.empty());
    // A prefix check at position 0 separates transport errors from the "HTTP <status>" errors that
    // status failures produce.
    EXPECT_EQ(error.rfind("HTTP ", 0), std::string::npos) << error;
    const auto lines = log_.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], "[uploadPrintedFile] Network error: " + error);
  }
  // Only the redirecting request reached the server.
  EXPECT_EQ(server_.requests().size(), 1u);
}

// A token holding CR or LF, which would split the Authorization header, must be refused before any
// connection is made.
TEST_F(UploadLoopbackTest, TokenWithLineBreakIsNeverSent) {
  const std::string path = folder_.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  for (const std::string& token : std::vector<std::string>{"SECRET-TOKEN\r\nX-Evil: 1", "SECRET-TOKEN\n", "SECRET-TOKEN\r"}) {
    const auto result = upload(Message(path, server_.url("/upload"), token));
    ASSERT_TRUE(result.contains("error")) << result;
  }
  EXPECT_TRUE(server_.requests().empty());
  expectNoTokenInLog();
  // The injected header text must not leak into the log either.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("X-Evil"), std::string::npos) << line;
}

TEST_F(UploadLoopbackTest, RefusedConnectionIsReported) {
  const std::string path = folder_.out + "/a.pdf";
  test::WriteFile(path, "%PDF");
  // Nothing listens on this port, so the connection is refused and reported as a network error.
  const auto result =
      upload(Message(path, "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/upload"));
  ASSERT_TRUE(result.contains("error")) << result;
  EXPECT_EQ(log_.lines().back(), "[uploadPrintedFile] Network error: " + result["error"].get<std::string>());
}

TEST_F(UploadLoopbackTest, PathsOutsideTheFolderSendNothing) {
  test::WriteFile(folder_.outside + "/x.pdf", "outside");
  // A link inside the output folder pointing outside must be rejected like the direct outside
  // paths.
  symlink((folder_.outside + "/x.pdf").c_str(), (folder_.out + "/x.pdf").c_str());
  for (const std::string& path : std::vector<std::string>{"/etc/passwd", folder_.out + "/../outside/x.pdf", folder_.out + "/x.pdf",
                                 folder_.out + "/sub"}) {
    SCOPED_TRACE(path);
    // Each rejected path gets the same error, unlike the oversize case, and the outside file is
    // left undeleted.
    EXPECT_EQ(upload(Message(path, server_.url("/upload"))), (nlohmann::json{{"path", path}, {"error", "Cannot read file"}}));
  }
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(test::Exists(folder_.outside + "/x.pdf"));
}

// The one full-size case: exactly the limit is uploaded whole, one byte more
// is removed unread.
TEST_F(UploadLoopbackTest, SizeLimit) {
  const std::string atLimit = folder_.out + "/limit.pdf";
  const std::string over = folder_.out + "/over.pdf";
  // Sparse files are all zero bytes, so a full-size upload needs little disk.
  ASSERT_TRUE(test::MakeSparseFile(atLimit, kMaxUploadBytes));
  ASSERT_TRUE(test::MakeSparseFile(over, kMaxUploadBytes + 1));

  {
    test::RawHttpServer raw(/*answer=*/true, R"({"path":"stored/big"})");
    EXPECT_EQ(upload(Message(atLimit, raw.url("/upload"))),
              (nlohmann::json{{"path", atLimit}, {"storagePath", "stored/big"}}));
    // kMaxUploadBytes is 157286400 bytes, logged as 157286400 / 1024 = 153600 KB.
    EXPECT_EQ(log_.lines().at(0), "[uploadPrintedFile] Uploading limit.pdf (153600 KB)");
    const std::string wire = raw.raw();
    const size_t fileStart = wire.find("Content-Type: application/pdf\r\n\r\n");
    ASSERT_NE(fileStart, std::string::npos);
    // Thirty-three is the length of "Content-Type: application/pdf\r\n\r\n", so head is the first
    // file byte.
    const size_t head = fileStart + 33;
    const size_t tail = wire.rfind("\r\n--Boundary-");
    ASSERT_NE(tail, std::string::npos);
    EXPECT_EQ(tail - head, kMaxUploadBytes);
    // Only NUL bytes lie between the file start and the closing boundary.
    EXPECT_EQ(wire.find_first_not_of('\0', head), tail);
  }

  log_.clear();
  // One byte over the limit is deleted unsent and reported to the page as native_handled, the user
  // already alerted natively.
  EXPECT_EQ(upload(Message(over, server_.url("/upload"))), (nlohmann::json{{"path", over}, {"error", "native_handled"}}));
  EXPECT_FALSE(test::Exists(over));
  EXPECT_TRUE(test::Exists(atLimit));
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_EQ(log_.lines(),
            (std::vector<std::string>{"[uploadPrintedFile] File too large: 157286401 bytes - deleting and alerting user."}));
  ASSERT_EQ(fakes_.alerts->shown.size(), 1u);
  // 157286401 bytes is shown as 150 MB, the same figure as the limit.
  EXPECT_EQ(fakes_.alerts->shown[0],
            (std::pair<std::string, std::string>{"File cannot be faxed",
                                                 "The file \"over.pdf\" is too large to fax (150 MB). The limit is 150 MB."}));
}

}  // namespace
}  // namespace kp

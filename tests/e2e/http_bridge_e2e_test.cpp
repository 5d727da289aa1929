// The real program under Xvfb: the page's HTTP messages and an upload of a new printed file, against loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "AppHarness.h"
#include "LoopbackServing.h"

namespace kp::e2e {
namespace {

using test::ServedOnLoopback;

// The page sends all its messages as soon as it loads. The one "BASE_URL" is replaced by the
// loopback address before start. Each new printed file the watcher reports is uploaded straight
// back to /upload with a token that must never appear in the log.
constexpr const char kPage[] = R"(<!DOCTYPE html><html><head><meta charset="utf-8"></head><body><script>
function log(t) { window.webkit.messageHandlers.log.postMessage(t); }
var h = window.webkit.messageHandlers;
var BASE = 'BASE_URL';
// No _onTokenResponse: its reply fails in the page and is logged.
window.kolvane = {
  _onHttpGetResponse: function (id, r, e) { log('page: get ' + id + ' ' + JSON.stringify([r, e])); },
  _onNewPrintedFile: function (p) {
    log('page: new ' + p);
    h.uploadPrintedFile.postMessage(JSON.stringify({path: p, token: 'SECRET-TOKEN', endpoint: BASE + '/upload'}));
  },
  _onUploadResult: function (s) { log('page: upload ' + s); }
};
h.httpGet.postMessage(JSON.stringify({id: 'g1', url: BASE + '/get'}));
h.httpGet.postMessage(JSON.stringify({id: 'g2', url: 'file:///etc/passwd'}));
h.httpGet.postMessage(JSON.stringify({id: 'g3', url: 'not a url'}));
h.postToken.postMessage(JSON.stringify({endpoint: BASE + '/token', body: 'code=a%2Bb'}));
h.startFileWatcher.postMessage('');
log('page: loaded');
</script></body></html>)";

// The JSON after "page: get <id> " in a page line.
nlohmann::json GetReply(const std::string& line, const std::string& id) {
  // Checks that the line starts with the prefix.
  const std::string prefix = "page: get " + id + " ";
  EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
  // Parsing without exceptions gives a discarded value for text that is not JSON, so a bad line
  // fails the comparison instead of throwing.
  return nlohmann::json::parse(line.substr(prefix.size()), nullptr, false);
}

TEST(HttpBridgeE2E, PageMessagesRoundTripThroughTheRealProgram) {
  // JSON text holding an apostrophe, escaped quotes, a backslash, an escaped newline and a
  // two-byte UTF-8 letter; the page must get it back byte for byte as a string.
  const std::string hostile = "{\"t\":\"it's \\\"q\\\" \\\\ \\n \xC3\xA9\"}";
  httplib::Server server;
  // The server's handlers run on its threads, so every string they fill is read under this mutex.
  std::mutex mu;
  std::string uploadBody, uploadAuthorization, tokenBody;
  server.Get("/get", [&](const httplib::Request&, httplib::Response& res) { res.set_content(hostile, "application/json"); });
  server.Post("/token", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    tokenBody = req.body;
    res.set_content(R"({"access_token":"TOKEN-ANSWER-SECRET"})", "application/json");
  });
  server.Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    if (req.has_file("file")) uploadBody = req.get_file_value("file").content;
    uploadAuthorization = req.get_header_value("Authorization");
    res.set_content(R"({"path":"stored/e2e"})", "application/json");
  });
  ServedOnLoopback serving(server);
  const int port = serving.port();
  ASSERT_GT(port, 0);

  std::string page = kPage;
  // Eight is the length of "BASE_URL"; only its first occurrence is replaced, and the page has
  // one.
  page.replace(page.find("BASE_URL"), 8, "http://127.0.0.1:" + std::to_string(port));
  // Proxy variables set to "*" keep any proxy of the test environment off the loopback requests.
  AppHarness app({.pageHtml = page, .env = {{"no_proxy", "*"}, {"NO_PROXY", "*"}}});
  ASSERT_TRUE(app.start()) << app.error();
  ASSERT_TRUE(app.waitForPageLine("page: loaded")) << app.readLog() << app.programOutput();

  // "httpGet": the answer text unchanged; a local file never read; no URL at all.
  const auto g1 = app.waitForPageLine("page: get g1 ");
  ASSERT_TRUE(g1) << app.readLog();
  // The reply is [result, error]: the answer text unchanged and no error.
  EXPECT_EQ(GetReply(*g1, "g1"), nlohmann::json::array({hostile, nullptr}));
  const auto g2 = app.waitForPageLine("page: get g2 ");
  ASSERT_TRUE(g2) << app.readLog();
  const auto r2 = GetReply(*g2, "g2");
  // The file link gives no result and some error text; "root:" would show up only if the file had
  // been read.
  ASSERT_TRUE(r2.is_array() && r2.size() == 2) << *g2;
  EXPECT_TRUE(r2[0].is_null());
  EXPECT_TRUE(r2[1].is_string());
  EXPECT_EQ(g2->find("root:"), std::string::npos);
  const auto g3 = app.waitForPageLine("page: get g3 ");
  ASSERT_TRUE(g3) << app.readLog();
  EXPECT_EQ(GetReply(*g3, "g3"), nlohmann::json::array({nullptr, "Invalid URL"}));

  // "postToken": the form arrives; the page has no _onTokenResponse, so the
  // reply's evaluation fails and that is logged by the error's kind and
  // place only: the engine's message would quote the whole answer.
  EXPECT_TRUE(app.waitForLog("[PostTokenHandler] Response 200")) << app.readLog();
  EXPECT_TRUE(app.waitForLog("[PostTokenHandler] JS callback error: Error Domain=WebKitJavascriptError Code=699 "
                             "\"TypeError at line 1, column "))
      << app.readLog();
  EXPECT_EQ(app.readLog().find("TOKEN-ANSWER-SECRET"), std::string::npos) << app.readLog();

  // A printed file comes into place by a rename; the page uploads it.
  ASSERT_TRUE(app.waitForLog("[startFileWatcher] Watching ")) << app.readLog();
  // The explicit length keeps the bytes after the embedded NUL, which a plain literal would drop,
  // so the upload must carry binary bytes unchanged.
  const std::string content = std::string("%PDF-1.4\n\0\xFF\r\n%%EOF\n", 17);
  const std::string path = app.outputDir() + "/job_1_20261216_120000.pdf";
  {
    // The temporary stream closes at the end of this block, so the bytes are written before the
    // rename makes the file appear.
    std::ofstream(path + ".tmp", std::ios::binary) << content;
  }
  std::filesystem::rename(path + ".tmp", path);
  const auto uploaded = app.waitForPageLine("page: upload ", std::chrono::seconds(60));
  ASSERT_TRUE(uploaded) << app.readLog();
  // The page gets the local path together with the storage path from the server's answer.
  EXPECT_EQ(nlohmann::json::parse(uploaded->substr(std::string("page: upload ").size()), nullptr, false),
            (nlohmann::json{{"path", path}, {"storagePath", "stored/e2e"}}));
  {
    std::lock_guard lock(mu);
    // The server received the file's bytes unchanged, the page's token as a Bearer header, and the
    // form body without its %2B decoded.
    EXPECT_EQ(uploadBody, content);
    EXPECT_EQ(uploadAuthorization, "Bearer SECRET-TOKEN");
    EXPECT_EQ(tokenBody, "code=a%2Bb");
  }
  const std::string log = app.readLog();
  // A file of a few bytes is logged as 0 KB.
  EXPECT_NE(log.find("[uploadPrintedFile] Uploading job_1_20261216_120000.pdf (0 KB)"), std::string::npos) << log;
  EXPECT_NE(log.find("[uploadPrintedFile] OK -> stored/e2e"), std::string::npos) << log;
  // The token reaches the server but never the log.
  EXPECT_EQ(log.find("SECRET-TOKEN"), std::string::npos) << log;
  // A successful upload leaves the local file in place.
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace kp::e2e

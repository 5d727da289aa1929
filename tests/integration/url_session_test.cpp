// The libcurl URL session against real HTTP servers on loopback.
#include "CurlURLSession.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "LoopbackHttp.h"

namespace kp {
namespace {

using test::LoopbackHttpServer;
using test::RawHttpServer;
using test::Hex;

class URLSessionTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { test::ClearProxyEnvironment(); }

  // Runs one request and waits for its completion. The wait is a guard
  // against a hang, not a measurement.
  URLResponse fetch(URLRequest request, std::thread::id* completionThread = nullptr) {
    // The promise carries the response together with the id of the thread the completion ran on,
    // so a caller can check that the completion did not run on the test's own thread.
    std::promise<std::pair<URLResponse, std::thread::id>> done;
    auto result = done.get_future();
    session_.dataTask(std::move(request), [&done](URLResponse r) {
      done.set_value({std::move(r), std::this_thread::get_id()});
    });
    // The 60 s bound covers every case here, including the redirect chains and the one-second
    // timeouts used by some tests.
    if (result.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "no completion";
      std::abort();  // the completion would write to a dead promise
    }
    auto [response, thread] = result.get();
    // The thread id is written only when the caller asked for it; a null pointer skips it.
    if (completionThread) *completionThread = thread;
    return response;
  }

  // Sets only the URL and the timeout, so the method and the headers keep whatever URLRequest
  // starts with; tests that need a POST or headers set them afterwards.
  static URLRequest get(const std::string& url, double timeout = 20) {
    URLRequest r;
    r.url = url;
    r.timeoutSeconds = timeout;
    return r;
  }

  // Members are destroyed in reverse order of declaration, so session_ goes away before server_
  // for every test of the fixture.
  LoopbackHttpServer server_;
  CurlURLSession session_;
};

// The last case nests one redirect in another: the percent-encoded target decodes to
// /redirect?code=302&to=/status/299, so 307 leads to 302, which leads to /status/299, and only
// that final status and body count.
TEST_F(URLSessionTest, FinalStatusAndBody) {
  struct Case {
    const char* name;
    std::string path;
    long status;
    std::string body;
  } cases[] = {
      {"ok", "/status/200", 200, "status 200"},
      {"no content", "/status/204", 204, ""},
      {"last 2xx", "/status/299", 299, "status 299"},
      {"first 3xx without Location", "/status/300", 300, "status 300"},
      {"client error", "/status/400", 400, "status 400"},
      {"not found", "/status/404", 404, "status 404"},
      {"redirect to ok", "/redirect?code=302&to=/status/200", 200, "status 200"},
      {"redirect to not found", "/redirect?code=301&to=/status/404", 404, "status 404"},
      {"redirect twice", "/redirect?code=307&to=/redirect%3Fcode%3D302%26to%3D/status/299", 299, "status 299"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread::id thread;
    const URLResponse r = fetch(get(server_.url(c.path)), &thread);
    EXPECT_FALSE(r.error) << *r.error;
    EXPECT_TRUE(r.hasResponse);
    EXPECT_EQ(r.statusCode, c.status);
    EXPECT_EQ(r.body, c.body);
    // The completion must arrive on a thread other than the test's, which is the session's own
    // thread.
    EXPECT_NE(thread, std::this_thread::get_id());
  }
}

// A 1xx answer is interim in HTTP/1.1: there is no final answer, so the
// request fails instead of passing for a success.
TEST_F(URLSessionTest, InterimStatusAloneIsNoSuccess) {
  // The one-second timeout keeps the case short when the server sends only the interim answer and
  // then waits.
  const URLResponse r = fetch(get(server_.url("/status/199"), 1));
  // Either the request fails or it reports 199 as it stands; the only outcome ruled out is a 2xx.
  EXPECT_TRUE(r.error || r.statusCode == 199) << r.statusCode;
  EXPECT_FALSE(r.statusCode >= 200 && r.statusCode <= 299);
}

// Every case must fail before any body is read; the two redirect cases do reach the server, and it
// is the hop to file or ftp that must be refused.
TEST_F(URLSessionTest, OnlyHttpAndHttpsAreFetched) {
  const std::string viaRedirect = server_.url("/redirect?code=302&to=file:///etc/passwd");
  const std::string viaRedirectFtp = server_.url("/redirect?code=302&to=ftp://127.0.0.1:1/x");
  struct Case {
    const char* name;
    std::string url;
  } cases[] = {
      {"file", "file:///etc/passwd"},
      {"file upper case", "FILE:///etc/passwd"},
      {"ftp", "ftp://127.0.0.1:" + std::to_string(server_.port()) + "/"},
      {"gopher", "gopher://127.0.0.1:" + std::to_string(server_.port()) + "/"},
      {"dict", "dict://127.0.0.1:" + std::to_string(server_.port()) + "/"},
      {"bare host is not guessed to be http", "127.0.0.1:" + std::to_string(server_.port()) + "/status/200"},
      {"relative", "status/200"},
      {"empty", ""},
      {"blank inside", "http://127.0.0.1:" + std::to_string(server_.port()) + "/a b"},
      {"redirect to file", viaRedirect},
      {"redirect to ftp", viaRedirectFtp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const URLResponse r = fetch(get(c.url));
    ASSERT_TRUE(r.error);
    EXPECT_FALSE(r.error->empty());
    EXPECT_FALSE(r.hasResponse);
    EXPECT_EQ(r.body, "");
    // The passwd marker is checked on its own, so no local file content can leak into the body
    // even when the other checks pass.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
  }
  // Only the two redirecting requests reached the server.
  EXPECT_EQ(server_.requests().size(), 2u);
}

// Each case puts one bad byte or shape into a header name or value, and the whole request must
// fail without being sent.
TEST_F(URLSessionTest, HeaderWithLineBreakIsNeverSent) {
  struct Case {
    const char* name;
    std::string headerName, value;
  } cases[] = {
      {"CR LF in value", "Authorization", "Bearer abc\r\nX-Injected: 1"},
      {"LF in value", "Authorization", "Bearer abc\nX: 1"},
      {"CR in value", "Authorization", "Bearer abc\r"},
      {"NUL in value", "Authorization", std::string("Bearer abc\0def", 14)},
      {"LF in name", "X-A\nB", "1"},
      {"colon in name", "X-A: B", "1"},
      {"empty name", "", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    URLRequest r = get(server_.url("/echo"));
    // The first header is valid, so the failure can come only from the case's own header.
    r.headers = {{"Accept", "application/json"}, {c.headerName, c.value}};
    const URLResponse resp = fetch(r);
    ASSERT_TRUE(resp.error);
    EXPECT_FALSE(resp.hasResponse);
    // The secret part of the value never shows in the description.
    EXPECT_EQ(resp.error->find("abc"), std::string::npos) << *resp.error;
  }
  // The check runs after all seven cases, so not one of them may have opened a request at the
  // server.
  EXPECT_TRUE(server_.requests().empty());
}

// RawHttpServer records the bytes exactly as they arrive, which lets the test check framing and
// header order, not just the decoded request.
TEST(URLSessionWireTest, HeadersGoOutInOrderAndBodyExactly) {
  test::ClearProxyEnvironment();
  CurlURLSession session;
  RawHttpServer raw(/*answer=*/true);
  URLRequest r;
  r.url = raw.url("/upload");
  r.method = "POST";
  r.headers = {{"Content-Type", "multipart/form-data; boundary=B"},
               {"Authorization", "Bearer "},
               {"X-B", "2"},
               {"X-A", "1"}};
  // 13 bytes with a NUL, CR LF, a boundary-like line and 0xff: any text handling or truncation at
  // the NUL would change what arrives.
  std::string body("a\0b\r\n--B--\r\n\xff", 13);
  r.body = std::make_shared<const std::string>(body);
  std::promise<URLResponse> done;
  session.dataTask(r, [&](URLResponse resp) { done.set_value(std::move(resp)); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const URLResponse resp = f.get();
  EXPECT_FALSE(resp.error);
  EXPECT_EQ(resp.statusCode, 200);

  const std::string wire = raw.raw();
  const size_t head = wire.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos) << wire;
  EXPECT_EQ(wire.substr(0, wire.find("\r\n")), "POST /upload HTTP/1.1");
  // Everything after the blank line must equal the body, so the body is sent raw, without chunk
  // framing.
  EXPECT_EQ(wire.substr(head + 4), body);
  const size_t ct = wire.find("\r\nContent-Type: multipart/form-data; boundary=B\r\n");
  const size_t auth = wire.find("\r\nAuthorization: Bearer \r\n");
  const size_t xb = wire.find("\r\nX-B: 2\r\n");
  const size_t xa = wire.find("\r\nX-A: 1\r\n");
  ASSERT_NE(ct, std::string::npos) << wire;
  ASSERT_NE(auth, std::string::npos) << wire;
  ASSERT_NE(xb, std::string::npos) << wire;
  ASSERT_NE(xa, std::string::npos) << wire;
  // The three comparisons require the headers on the wire in the order they were given, not
  // sorted.
  EXPECT_LT(ct, auth);
  EXPECT_LT(auth, xb);
  EXPECT_LT(xb, xa);
  EXPECT_EQ(wire.find("Expect:"), std::string::npos) << wire;
}

TEST_F(URLSessionTest, PostBodyArrivesAndIsReleasedBeforeCompletion) {
  // 3 << 20 is 3145728 'x' bytes plus the 4 bytes "\0end", which is large enough that the body is
  // sent in several reads.
  auto body = std::make_shared<const std::string>(std::string(3 << 20, 'x') + std::string("\0end", 4));
  // The weak_ptr only observes the body; it expires once the session drops its last reference.
  std::weak_ptr<const std::string> watch = body;
  URLRequest r = get(server_.url("/echo"));
  r.method = "POST";
  r.headers = {{"Content-Type", "application/octet-stream"}};
  r.body = std::move(body);
  std::promise<std::pair<URLResponse, bool>> done;
  // expired() is read inside the completion, so the session must release the body before it calls
  // the completion, not after.
  session_.dataTask(std::move(r), [&](URLResponse resp) { done.set_value({std::move(resp), watch.expired()}); });
  auto f = done.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  auto [resp, released] = f.get();
  EXPECT_FALSE(resp.error);
  EXPECT_EQ(resp.statusCode, 200);
  // /echo answers "POST:" followed by the body, giving 5 + 3145728 + 4 = 3145737 bytes.
  EXPECT_EQ(resp.body.size(), 5u + (3u << 20) + 4u);
  EXPECT_EQ(resp.body.substr(0, 5), "POST:");
  EXPECT_TRUE(released);
  ASSERT_EQ(server_.requests().size(), 1u);
  EXPECT_EQ(server_.requests()[0].body.size(), (3u << 20) + 4u);
}

// /echo answers with the method, a colon and the body it received, so the answer shows whether a
// redirect kept the POST and its body.
TEST_F(URLSessionTest, RedirectsKeepOrDropThePostBodyByCode) {
  struct Case {
    const char* name;
    int code;
    std::string answer;
  } cases[] = {
      {"307 keeps method and body", 307, "POST:grant=x"},
      {"308 keeps method and body", 308, "POST:grant=x"},
      {"303 turns into GET", 303, "GET:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For example, code 303 sends the POST on to /echo as a GET without a body, which gives
    // "GET:".
    URLRequest r = get(server_.url("/redirect?code=" + std::to_string(c.code) + "&to=/echo"));
    r.method = "POST";
    r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    r.body = std::make_shared<const std::string>("grant=x");
    const URLResponse resp = fetch(r);
    EXPECT_FALSE(resp.error);
    EXPECT_EQ(resp.statusCode, 200);
    EXPECT_EQ(resp.body, c.answer);
  }
}

TEST_F(URLSessionTest, TransportFailuresAreReadableErrors) {
  // The silent server accepts the connection but never answers, so only the request timeout can
  // end the request.
  RawHttpServer silent(/*answer=*/false);
  struct Case {
    const char* name;
    std::string url;
    double timeout;
  } cases[] = {
      {"connection refused", "http://127.0.0.1:" + std::to_string(test::UnusedLoopbackPort()) + "/", 20},
      {"server never answers", silent.url("/"), 1},
      {"server never answers, fractional timeout", silent.url("/"), 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const URLResponse r = fetch(get(c.url, c.timeout));
    ASSERT_TRUE(r.error);
    // More than ten characters asks for a description someone can read, not just a code.
    EXPECT_GT(r.error->size(), 10u) << *r.error;
    EXPECT_FALSE(r.hasResponse);
    EXPECT_EQ(r.statusCode, 0);
  }
}

// All 40 requests are in flight at once; each asks /bytes for the hex of "r<i>", so each body
// names its request.
TEST_F(URLSessionTest, ManyConcurrentRequestsEachCompleteOnceOnOneThread) {
  constexpr int kCount = 40;
  std::mutex mu;
  std::set<std::thread::id> threads;
  // A multiset keeps duplicates, so a request completed twice shows up as a count of 2 and a
  // request never completed as 0.
  std::multiset<std::string> bodies;
  std::promise<void> all;
  std::atomic<int> left{kCount};
  for (int i = 0; i < kCount; ++i) {
    session_.dataTask(get(server_.url("/bytes?hex=" + Hex("r" + std::to_string(i)))), [&](URLResponse r) {
      {
        std::lock_guard lock(mu);
        threads.insert(std::this_thread::get_id());
        bodies.insert(r.body);
      }
      // Only the completion that brings the count to zero fulfils the promise.
      if (--left == 0) all.set_value();
    });
  }
  ASSERT_EQ(all.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
  // All 40 completions must have run on one and the same thread.
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(bodies.size(), static_cast<size_t>(kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(bodies.count("r" + std::to_string(i)), 1u) << i;
}

// A completion may start the next request from the session's own thread.
TEST_F(URLSessionTest, CompletionCanStartAnotherRequest) {
  std::promise<URLResponse> second;
  // The first completion starts the second request from inside the session's thread; the promise
  // is fulfilled only by the second completion.
  session_.dataTask(get(server_.url("/status/204")), [&](URLResponse) {
    session_.dataTask(get(server_.url("/status/200")), [&](URLResponse r) { second.set_value(std::move(r)); });
  });
  auto f = second.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(f.get().statusCode, 200);
}

// The silent server never answers, so the request is still in flight when the session leaves its
// block.
TEST(URLSessionLifetimeTest, DestroyingTheSessionDropsRequestsInFlight) {
  test::ClearProxyEnvironment();
  RawHttpServer silent(/*answer=*/false);
  std::atomic<int> completions{0};
  {
    CurlURLSession session;
    URLRequest r;
    r.url = silent.url("/");
    session.dataTask(r, [&](URLResponse) { ++completions; });
    // Waiting for the connection makes sure the request really started before the session is
    // destroyed; without it the test could pass with a request that never ran.
    ASSERT_TRUE(silent.waitForConnection());
  }
  EXPECT_EQ(completions.load(), 0);
}

TEST(URLSessionLifetimeTest, SharedSessionIsOneObject) {
  // Two calls to shared() must return the same object.
  EXPECT_EQ(CurlURLSession::shared().get(), CurlURLSession::shared().get());
  EXPECT_NE(CurlURLSession::shared(), nullptr);
}

}  // namespace
}  // namespace kp

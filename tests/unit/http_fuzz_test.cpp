// Random and hostile inputs through the three HTTP message handlers: nothing
// may crash, and every reply keeps the page's contract (ReplyFault).
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "http_messages_fuzz.h"
#include "http_test_support.h"

namespace kp {
namespace {

// Keeps the log's copy on standard error quiet for one scope.
class QuietStderr {
 public:
  // Saves a duplicate of standard error's descriptor, then points descriptor 2 at /dev/null; the
  // extra /dev/null descriptor is closed after dup2, so only descriptor 2 stays open on it.
  QuietStderr() : saved_(dup(STDERR_FILENO)) {
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, STDERR_FILENO);
    close(null);
  }
  // Flushes first so text still buffered in the stderr stream goes to /dev/null rather than
  // appearing once descriptor 2 is restored; the saved duplicate is then closed so each scope
  // leaves no descriptor behind.
  ~QuietStderr() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
  }

 private:
  int saved_;
};

class HttpMessagesFuzzTest : public ::testing::Test {
 protected:
  // Gives the random texts two real entries in the output folder: a small PDF and a link named
  // like a PDF that leads out of the folder to a system file.
  HttpMessagesFuzzTest() {
    test::WriteFile(folder_.out + "/a.pdf", "%PDF-1.4\n");
    symlink("/etc/passwd", (folder_.out + "/pw.pdf").c_str());
  }

  // A JSON value of a random kind, nested at most `depth` deep.
  nlohmann::json randomValue(int depth) {
    // Each array or object level lowers depth by one, and at depth 0 only the six scalar and text
    // kinds (0 to 5) can be drawn, so nesting always ends.
    switch (pick(depth > 0 ? 8 : 6)) {
      case 0: return nullptr;
      case 1: return pick(2) == 1;
      case 2: return static_cast<std::int64_t>(rng_()) - (1ll << 31);
      case 3: return std::uniform_real_distribution<double>(-1e300, 1e300)(rng_);
      case 4: return interestingText();
      case 5: return randomBytes(pick(40));
      case 6: {
        auto a = nlohmann::json::array();
        for (int i = pick(4); i > 0; --i) a.push_back(randomValue(depth - 1));
        return a;
      }
      default: return randomObject(depth - 1);
    }
  }
  nlohmann::json randomObject(int depth) {
    // The handlers' member names plus an unrelated and an empty key; a repeated key overwrites the
    // earlier member, so an object holds at most eight.
    static const char* keys[] = {"id", "url", "endpoint", "body", "path", "token", "x", ""};
    auto o = nlohmann::json::object();
    // Two times in three a member gets one of the hostile texts, otherwise a random value of any
    // kind.
    for (int i = pick(5); i > 0; --i) o[keys[pick(8)]] = pick(3) ? nlohmann::json(interestingText()) : randomValue(depth);
    return o;
  }
  std::string interestingText() {
    // Texts chosen to stress the handlers: URLs of several shapes, the output folder's file, link,
    // folder and parent, a system file, quotes and line breaks, valid and invalid UTF-8, a lone
    // NUL, a 5000-byte run, a bad percent escape and a text with CR LF inside.
    const std::vector<std::string> texts = {
        "", "http://127.0.0.1:1/", "file:///etc/passwd", folder_.out + "/a.pdf", folder_.out + "/pw.pdf",
        folder_.out, folder_.out + "/../" , "/etc/passwd", "a'b\"c\\d\ne\rf", "\xC3\xA9\xF0\x9F\x93\xA0",
        "\xFF\xFE", std::string(1, '\0'), std::string(5000, 'x'), "%zz", "http://a b/", "Bearer\r\nX: 1"};
    return texts[pick(texts.size())];
  }
  std::string randomBytes(size_t n) {
    std::string s(n, '\0');
    for (auto& c : s) c = static_cast<char>(rng_());
    return s;
  }
  // Flips, inserts, deletes and cuts bytes of a valid text.
  std::string mutate(std::string s) {
    // Up to three edits, as pick(4) yields 0 to 3; the loop stops once the text is empty, since
    // pick(s.size()) needs a non-empty text.
    for (int i = pick(4); i > 0 && !s.empty(); --i) {
      const size_t at = pick(s.size());
      switch (pick(4)) {
        case 0: s[at] = static_cast<char>(rng_()); break;
        // Inserts one of nine characters: eight that matter to JSON syntax, or the lone byte 0x80,
        // which starts no valid UTF-8 sequence.
        case 1: s.insert(at, 1, "{}[]\":,\\\x80"[pick(9)]); break;
        case 2: s.erase(at, 1); break;
        // Cuts the text at the chosen position, dropping everything from there on.
        default: s.resize(at); break;
      }
    }
    return s;
  }
  // Uniform in 0..n-1; callers pass n of at least 1, which every call here does.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  // Lays out one run's input: a random leading byte, the message, the two bytes FF 00 as a
  // divider, then the encoded answer.
  void run(const std::string& message, const std::string& answer) {
    std::string input(1, static_cast<char>(rng_()));
    input += message;
    input += std::string("\xFF\x00", 2);
    input += answer;
    step(input);
  }
  // One step; fails on the first reply that breaks the contract, naming the input.
  void step(const std::string& input) {
    const auto done = test::RunHttpMessagesOnce(reinterpret_cast<const std::uint8_t*>(input.data()), input.size());
    // Counts reply scripts under the reply head the run reports, so the random test's last checks
    // can tell each handler really replied.
    replies_[done.replyHead] += static_cast<int>(done.scripts.size());
    const auto fault = test::ReplyFault(done);
    // The streamed text is only built when the assertion fails, so *fault is read only when it
    // holds a value; the fatal failure returns from step and the caller's ASSERT_NO_FATAL_FAILURE
    // ends the loop.
    ASSERT_FALSE(fault.has_value()) << *fault << "\ninput (first 300 bytes): "
                                    << ::testing::PrintToString(input.substr(0, 300));
  }
  std::string randomAnswer() {
    // Statuses at and around both edges of the 2xx range, plus 0 and the largest two-byte value.
    const long statuses[] = {0, 100, 199, 200, 204, 299, 300, 404, 500, 65535};
    const long status = statuses[pick(10)];
    std::string a;
    // The status is written as two big-endian bytes: 404 becomes 0x01 0x94, 65535 becomes 0xFF
    // 0xFF.
    a.push_back(static_cast<char>(status >> 8));
    a.push_back(static_cast<char>(status & 0xFF));
    a.push_back(static_cast<char>(pick(4) == 0));  // transport error
    // Half the bodies are JSON, with invalid UTF-8 replaced instead of throwing; the rest are raw
    // random bytes, at most 63 long.
    a += pick(2) ? randomValue(2).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : randomBytes(pick(64));
    return a;
  }

  test::TempOutputFolder folder_;
  // A fixed seed draws the same inputs on every run, so a failing input printed by step can be
  // reproduced.
  std::mt19937_64 rng_{20261216};
  std::map<std::string_view, int> replies_;  // replies seen, by reply function
};

TEST_F(HttpMessagesFuzzTest, RandomMessagesAndAnswersNeverCrash) {
  QuietStderr quiet;
  for (int i = 0; i < 30000; ++i) {
    std::string message;
    switch (pick(3)) {
      // Three kinds of message in equal share: well-formed JSON objects, the same mutated into
      // near-JSON, and raw bytes.
      case 0: message = randomObject(3).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); break;
      case 1: message = mutate(randomObject(2).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)); break;
      default: message = randomBytes(pick(128)); break;
    }
    ASSERT_NO_FATAL_FAILURE(run(message, randomAnswer()));
  }
  // The rules were checked on real replies of every handler.
  EXPECT_GT(replies_[test::kHttpGetReplyHead], 0);
  EXPECT_GT(replies_[test::kTokenReplyHead], 0);
  EXPECT_GT(replies_[test::kUploadReplyHead], 0);
}

TEST_F(HttpMessagesFuzzTest, PathologicalTextsNeverCrash) {
  QuietStderr quiet;
  // Texts that strain depth, length and number limits: unbalanced or deep brackets, a 1 MiB URL,
  // long paths, an exponent beyond double's range, a lone minus sign, a lone surrogate escape and
  // escaped NULs.
  const std::vector<std::string> texts = {
      std::string(100000, '['),
      std::string(100000, '[') + std::string(100000, ']'),
      std::string(50000, '{') ,
      "{\"id\":" + std::string(20000, '[') + "}",
      "{\"url\":\"" + std::string(1 << 20, 'a') + "\",\"id\":\"1\"}",
      "{\"path\":\"" + std::string(8192, '/') + "\",\"token\":1,\"endpoint\":\"\"}",
      "{\"path\":\"" + std::string(5000, 'a') + "\",\"token\":1,\"endpoint\":\"\"}",
      "1e999999",
      "-",
      "\"\\ud800\"",
      "{\"id\":\"\\u0000\",\"url\":\"\\u0000\"}",
  };
  for (const auto& text : texts)
    for (int h = 0; h < 3; ++h) {
      // Each text goes in once with each leading byte 0, 1 and 2, and no answer part is appended.
      std::string input(1, static_cast<char>(h));
      input += text;
      ASSERT_NO_FATAL_FAILURE(step(input));
    }
}

}  // namespace
}  // namespace kp

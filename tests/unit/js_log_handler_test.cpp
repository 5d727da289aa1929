// Tests of the "log" message: which text each kind of body writes.
#include <gtest/gtest.h>

#include <mutex>
#include <vector>

#include "AppLog.h"
#include "Fakes.h"
#include "JSLogHandler.h"

namespace kp {
namespace {

// Every body yields exactly one line starting "[JS] ": text is copied unchanged, other values are
// written as JSON-style text, and a body with no value gets a fixed placeholder.
TEST(JSLogHandler, WritesOneLinePerMessage) {
  struct Case {
    const char* name;
    ScriptValue body;
    std::string expected;
  };
  const Case cases[] = {
      {"text", ScriptValue::text("page ready"), "[JS] page ready"},
      {"empty text", ScriptValue::text(""), "[JS] "},
      {"percent signs unchanged", ScriptValue::text("100% %@ %d %%"), "[JS] 100% %@ %d %%"},
      {"line breaks unchanged", ScriptValue::text("a\nb"), "[JS] a\nb"},
      {"number", ScriptValue::number(3), "[JS] 3"},
      {"fraction", ScriptValue::number(0.5), "[JS] 0.5"},
      {"boolean", ScriptValue::boolean(true), "[JS] true"},
      {"null", ScriptValue::null(), "[JS] null"},
      {"dictionary", ScriptValue::object({{"n", ScriptValue::number(1)}, {"s", ScriptValue::text("x")}}),
       R"([JS] {"n":1,"s":"x"})"},
      {"array", ScriptValue::array({ScriptValue::number(1), ScriptValue::boolean(false)}), "[JS] [1,false]"},
      {"no value", ScriptValue(), "[JS] <non-string JS log>"},
  };

  std::mutex mu;
  std::vector<std::string> lines;
  // The observer appends under mu, and the loop below reads lines after each message.
  SetAppLogObserverForTesting([&](const std::string& text) {
    std::lock_guard lock(mu);
    lines.push_back(text);
  });
  test::FakePlatform fakes;
  JSLogHandler handler(fakes.platform());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared per case so the size check counts only this message's line.
    lines.clear();
    handler.didReceiveScriptMessage(c.body);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], c.expected);
  }
  // The observer captures this test's locals by reference, so it is removed before they go out of
  // scope.
  SetAppLogObserverForTesting({});
  // The page gets no answer: nothing is queued for the main thread.
  EXPECT_EQ(fakes.mainQueue->pending(), 0u);
}

}  // namespace
}  // namespace kp

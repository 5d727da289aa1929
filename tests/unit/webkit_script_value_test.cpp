// JavaScriptCore values to plain ScriptValues, through a headless JSC context.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <optional>
#include <string>

#include "WebKitScriptValue.h"

namespace kp {
namespace {

// A fresh JavaScriptCore context is created for each test and released afterwards; no web view or
// main loop is involved.
class JSC : public ::testing::Test {
 protected:
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  // The expression is wrapped in parentheses so an object literal or a function is parsed as an
  // expression, not as a block or declaration. The JSCValue that evaluation returns is released
  // once converted.
  ScriptValue eval(const std::string& expression) {
    JSCValue* value = jsc_context_evaluate(context_, ("(" + expression + ")").c_str(), -1);
    ScriptValue out = ScriptValueFromJSC(value);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

// A null description means the text form of that value is not checked.
struct Case {
  const char* name;
  const char* expression;
  ScriptValue::Kind kind;
  const char* description;
};

TEST_F(JSC, ConvertsEachKindOnce) {
  using K = ScriptValue::Kind;
  // A function converts to Undefined with an empty description, the same as undefined itself; null
  // describes as "null", and an integral number describes without a fraction, 42 as "42".
  const Case cases[] = {
      {"undefined", "undefined", K::Undefined, ""},
      {"null", "null", K::Null, "null"},
      {"true", "true", K::Boolean, nullptr},
      {"integer", "42", K::Number, "42"},
      {"fraction", "1.5", K::Number, "1.5"},
      {"text", "'it\\'s \\u00e9 \\u20ac'", K::Text, "it's \xC3\xA9 \xE2\x82\xAC"},
      {"empty text", "''", K::Text, ""},
      {"array", "[1, 'a', [true, null]]", K::Array, nullptr},
      {"object", "({a: 1, b: {c: 'x'}})", K::Object, nullptr},
      {"function", "function () {}", K::Undefined, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptValue v = eval(c.expression);
    EXPECT_EQ(v.kind(), c.kind);
    if (c.description) {
      EXPECT_EQ(v.description(), c.description);
    }
  }
}

// Array items keep their order and kinds, nested arrays and objects convert recursively, and
// object members are found by their keys.
TEST_F(JSC, ArraysAndObjectsKeepTheirMembers) {
  const ScriptValue array = eval("[1, 'a', [true, null]]");
  ASSERT_NE(array.array(), nullptr);
  ASSERT_EQ(array.array()->size(), 3u);
  EXPECT_EQ((*array.array())[0].number(), 1.0);
  EXPECT_EQ((*array.array())[1].text(), "a");
  const auto* inner = (*array.array())[2].array();
  ASSERT_NE(inner, nullptr);
  ASSERT_EQ(inner->size(), 2u);
  EXPECT_EQ((*inner)[0].boolean(), true);
  EXPECT_EQ((*inner)[1].kind(), ScriptValue::Kind::Null);

  const ScriptValue object = eval("({path: '/tmp/a b.pdf', token: 't', n: 3, nested: {ok: false}})");
  ASSERT_NE(object.object(), nullptr);
  const auto& members = *object.object();
  EXPECT_EQ(members.size(), 4u);
  EXPECT_EQ(members.at("path").text(), "/tmp/a b.pdf");
  EXPECT_EQ(members.at("n").number(), 3.0);
  ASSERT_NE(members.at("nested").object(), nullptr);
  EXPECT_EQ(members.at("nested").object()->at("ok").boolean(), false);
}

TEST_F(JSC, DepthIsBounded) {
  // 100 nested arrays around a number: the conversion stops at its bound.
  const ScriptValue v = eval("(function () { var a = 7; for (var i = 0; i < 100; i++) a = [a]; return a; })()");
  // The loop walks down the first item of each level and stops at the first value that is not a
  // non-empty array. With 100 levels, exactly kMaxScriptValueDepth array levels survive, and the
  // value at the bound becomes Undefined rather than 7 or a further array.
  int depth = 0;
  const ScriptValue* at = &v;
  while (at->array() && !at->array()->empty()) {
    at = &(*at->array())[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxScriptValueDepth);
  EXPECT_EQ(at->kind(), ScriptValue::Kind::Undefined);
}

// A text is the whole text: read with its length, so a NUL stays in it; a
// text that does not convert exactly is no text at all.
TEST_F(JSC, TextsAreWholeOrNotText) {
  // text() yields nothing for a value that is not a text, so the nullopt rows compare directly.
  struct Case {
    const char* name;
    const char* expression;
    std::optional<std::string> text;  // nothing: not a text
  } cases[] = {
      {"NUL inside", "'home\\u0000-with-banner'", std::string("home\0-with-banner", 17)},
      {"NUL at the start", "'\\u0000tail'", std::string("\0tail", 5)},
      {"surrogate pair", "'a\\uD83D\\uDCE0b'", std::string("a\xF0\x9F\x93\xA0" "b")},
      {"lone high surrogate", "'a\\uD800b'", std::nullopt},
      {"lone low surrogate alone", "'\\uDC00'", std::nullopt},
      {"lone surrogate after two-byte characters", "'\\u00e9\\u00e9\\u00e9\\uD800'", std::nullopt},
      {"reversed pair", "'\\uDCE0\\uD83D'", std::nullopt},
  };
  // Each text is compared byte for byte. The NUL cases show the length is used, not the first zero
  // byte. A lone or reversed surrogate has no exact UTF-8 form, so the whole value becomes
  // Undefined, not a text with something substituted.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptValue v = eval(c.expression);
    EXPECT_EQ(v.text(), c.text);
    if (!c.text) {
      EXPECT_EQ(v.kind(), ScriptValue::Kind::Undefined);
    }
  }
  // Inside an array, such a text is an undefined item.
  const ScriptValue array = eval("['ok', 'x\\uD800']");
  ASSERT_NE(array.array(), nullptr);
  ASSERT_EQ(array.array()->size(), 2u);
  EXPECT_EQ((*array.array())[1].kind(), ScriptValue::Kind::Undefined);
}

// What one body may cost is bounded; a body past the bounds is not converted.
TEST_F(JSC, BodiesPastTheBoundsAreNotConverted) {
  // converted says whether the result must be anything other than Undefined.
  struct Case {
    const char* name;
    std::string expression;
    bool converted;
  } cases[] = {
      {"sparse array of length 1e7", "(function () { var a = []; a.length = 1e7; return a; })()", false},
      {"sparse array of length 2^32-1", "(function () { var a = []; a.length = 4294967295; return a; })()", false},
      {"sparse array at the item bound", "(function () { var a = []; a.length = " + std::to_string(kMaxScriptValueItems) +
                                             "; return a; })()", true},
      {"one item past the bound", "(function () { var a = []; a.length = " + std::to_string(kMaxScriptValueItems + 1) +
                                      "; return a; })()", false},
      {"items counted across nested arrays", "(function () { var a = []; for (var i = 0; i < 200; i++) { var b = [];"
                                             " b.length = 60; a.push(b); } return a; })()", false},
      {"object with many members", "(function () { var o = {}; for (var i = 0; i < 20000; i++) o['k' + i] = i; return o; })()",
       false},
      {"text at the byte bound", "'x'.repeat(" + std::to_string(kMaxScriptValueTextBytes) + ")", true},
      {"text past the byte bound", "'x'.repeat(" + std::to_string(kMaxScriptValueTextBytes + 1) + ")", false},
      {"texts counted together", "['x'.repeat(" + std::to_string(kMaxScriptValueTextBytes / 2) + "), 'x'.repeat(" +
                                     std::to_string(kMaxScriptValueTextBytes / 2 + 1) + ")]", false},
      {"a 10 MB text", "'y'.repeat(10 * 1024 * 1024)", true},
  };
  // Array length counts as items even when sparse, so a length of kMaxScriptValueItems converts
  // and one more does not. 200 arrays of 60 slots fail together, because items are counted across
  // nested levels. Text bytes are summed across the body in the same way. A single 10 MB text,
  // 10485760 bytes, still converts, so the byte bound is at least that.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptValue v = eval(c.expression);
    EXPECT_EQ(v.kind() != ScriptValue::Kind::Undefined, c.converted);
  }
}

}  // namespace
}  // namespace kp

// JavaScriptCore values to plain ScriptValues, through a headless JSC context.
#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <string>

#include "WebKitScriptValue.h"

namespace kp {
namespace {

class JSC : public ::testing::Test {
 protected:
  void SetUp() override { context_ = jsc_context_new(); }
  void TearDown() override { g_object_unref(context_); }

  ScriptValue eval(const std::string& expression) {
    JSCValue* value = jsc_context_evaluate(context_, ("(" + expression + ")").c_str(), -1);
    ScriptValue out = ScriptValueFromJSC(value);
    g_object_unref(value);
    return out;
  }

  JSCContext* context_ = nullptr;
};

struct Case {
  const char* name;
  const char* expression;
  ScriptValue::Kind kind;
  const char* description;
};

TEST_F(JSC, ConvertsEachKindOnce) {
  using K = ScriptValue::Kind;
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
  int depth = 0;
  const ScriptValue* at = &v;
  while (at->array() && !at->array()->empty()) {
    at = &(*at->array())[0];
    ++depth;
  }
  EXPECT_EQ(depth, kMaxScriptValueDepth);
  EXPECT_EQ(at->kind(), ScriptValue::Kind::Undefined);
}

}  // namespace
}  // namespace kp

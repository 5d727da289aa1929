// Tests of the plain script value: accessors and the textual description.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "ScriptValue.h"

namespace kp {
namespace {

TEST(ScriptValue, AccessorsAnswerOnlyForTheirKind) {
  const ScriptValue text = ScriptValue::text("a");
  const ScriptValue number = ScriptValue::number(2);
  const ScriptValue flag = ScriptValue::boolean(false);
  const ScriptValue undefined;

  EXPECT_EQ(text.text(), "a");
  EXPECT_FALSE(number.text());
  EXPECT_FALSE(flag.text());
  EXPECT_FALSE(undefined.text());
  EXPECT_EQ(number.number(), 2.0);
  EXPECT_FALSE(text.number());
  EXPECT_EQ(flag.boolean(), false);
  EXPECT_FALSE(number.boolean());
  EXPECT_EQ(undefined.kind(), ScriptValue::Kind::Undefined);
  EXPECT_EQ(ScriptValue::null().kind(), ScriptValue::Kind::Null);
  EXPECT_EQ(text.array(), nullptr);
  EXPECT_EQ(text.object(), nullptr);
  ASSERT_NE(ScriptValue::array({text}).array(), nullptr);
  EXPECT_EQ(ScriptValue::object({{"k", number}}).object()->at("k").number(), 2.0);
}

TEST(ScriptValue, DescriptionIsWhatThePageWouldPrint) {
  struct Case {
    const char* name;
    ScriptValue value;
    std::string expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"undefined", ScriptValue(), ""},
      {"null", ScriptValue::null(), "null"},
      {"true", ScriptValue::boolean(true), "true"},
      {"false", ScriptValue::boolean(false), "false"},
      {"text as is", ScriptValue::text("100% \"x\"\n"), "100% \"x\"\n"},
      {"whole number", ScriptValue::number(3), "3"},
      {"negative", ScriptValue::number(-42), "-42"},
      {"negative zero", ScriptValue::number(-0.0), "0"},
      {"half", ScriptValue::number(0.5), "0.5"},
      {"shortest round trip", ScriptValue::number(0.1 + 0.2), "0.30000000000000004"},
      {"fraction", ScriptValue::number(-123.456), "-123.456"},
      {"2^53", ScriptValue::number(9007199254740992.0), "9007199254740992"},
      {"1e20 fixed", ScriptValue::number(1e20), "100000000000000000000"},
      {"1e21 exponent", ScriptValue::number(1e21), "1e+21"},
      {"1.5e300", ScriptValue::number(1.5e300), "1.5e+300"},
      {"1e-6 fixed", ScriptValue::number(0.000001), "0.000001"},
      {"1.5e-7 exponent", ScriptValue::number(1.5e-7), "1.5e-7"},
      {"smallest", ScriptValue::number(5e-324), "5e-324"},
      {"NaN", ScriptValue::number(std::nan("")), "NaN"},
      {"Infinity", ScriptValue::number(inf), "Infinity"},
      {"-Infinity", ScriptValue::number(-inf), "-Infinity"},
      {"array", ScriptValue::array({ScriptValue::number(1), ScriptValue::text("a"), ScriptValue::null(),
                                    ScriptValue(), ScriptValue::number(0.5), ScriptValue::boolean(true)}),
       R"([1,"a",null,null,0.5,true])"},
      {"object drops undefined members",
       ScriptValue::object({{"b", ScriptValue::array({})},
                            {"a", ScriptValue::number(2)},
                            {"gone", ScriptValue()},
                            {"c", ScriptValue::object({})}}),
       R"({"a":2,"b":[],"c":{}})"},
      {"escapes in JSON", ScriptValue::array({ScriptValue::text("q\"b\\\n</script>")}),
       R"(["q\"b\\\n</script>"])"},
      {"invalid UTF-8 replaced", ScriptValue::array({ScriptValue::text("a\xff" "b")}), "[\"a\xEF\xBF\xBD" "b\"]"},
      {"non-finite in JSON is null", ScriptValue::array({ScriptValue::number(inf)}), "[null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.description(), c.expected);
  }
}

}  // namespace
}  // namespace kp

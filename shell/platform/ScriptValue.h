// A script-message body as a plain value, so handlers never touch WebKit types.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kp {

// The page's value after one conversion from JavaScript: undefined/null, a
// boolean, a number, a text (UTF-8), an array or an object. Immutable once
// built; safe to copy to any thread.
class ScriptValue {
 public:
  enum class Kind { Undefined, Null, Boolean, Number, Text, Array, Object };
  using Array = std::vector<ScriptValue>;
  using Object = std::map<std::string, ScriptValue>;

  ScriptValue() = default;  // undefined
  static ScriptValue null();
  static ScriptValue boolean(bool b);
  static ScriptValue number(double d);
  static ScriptValue text(std::string s);
  static ScriptValue array(Array items);
  static ScriptValue object(Object members);

  Kind kind() const { return kind_; }
  bool isText() const { return kind_ == Kind::Text; }

  // The text when the value is a text, else nothing.
  std::optional<std::string> text() const;
  std::optional<double> number() const;
  std::optional<bool> boolean() const;
  const Array* array() const;
  const Object* object() const;

  // A textual description of any value (a number as the page would print
  // it, arrays and objects as compact JSON); "" for undefined.
  std::string description() const;

 private:
  Kind kind_ = Kind::Undefined;
  bool bool_ = false;
  double number_ = 0;
  std::string text_;
  Array array_;
  Object object_;
};

}  // namespace kp

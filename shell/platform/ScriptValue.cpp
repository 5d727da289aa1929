// A script-message body as a plain value, and its textual description.
#include "ScriptValue.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>

namespace kp {

// Each factory starts from the default (undefined) value and sets the kind and the one field that
// kind reads. The other fields keep their defaults and are never read for that kind.
ScriptValue ScriptValue::null() {
  ScriptValue v;
  v.kind_ = Kind::Null;
  return v;
}

ScriptValue ScriptValue::boolean(bool b) {
  ScriptValue v;
  v.kind_ = Kind::Boolean;
  v.bool_ = b;
  return v;
}

ScriptValue ScriptValue::number(double d) {
  ScriptValue v;
  v.kind_ = Kind::Number;
  v.number_ = d;
  return v;
}

ScriptValue ScriptValue::text(std::string s) {
  ScriptValue v;
  v.kind_ = Kind::Text;
  v.text_ = std::move(s);
  return v;
}

ScriptValue ScriptValue::array(Array items) {
  ScriptValue v;
  v.kind_ = Kind::Array;
  v.array_ = std::move(items);
  return v;
}

ScriptValue ScriptValue::object(Object members) {
  ScriptValue v;
  v.kind_ = Kind::Object;
  v.object_ = std::move(members);
  return v;
}

// The accessors give nothing on a kind mismatch rather than a default, so a handler can tell a
// missing text from an empty one. This one returns a copy of the string.
std::optional<std::string> ScriptValue::text() const {
  if (kind_ != Kind::Text) return std::nullopt;
  return text_;
}

std::optional<double> ScriptValue::number() const {
  if (kind_ != Kind::Number) return std::nullopt;
  return number_;
}

std::optional<bool> ScriptValue::boolean() const {
  if (kind_ != Kind::Boolean) return std::nullopt;
  return bool_;
}

// A pointer into this value, valid only while it lives; nullptr for any other kind.
const ScriptValue::Array* ScriptValue::array() const { return kind_ == Kind::Array ? &array_ : nullptr; }

const ScriptValue::Object* ScriptValue::object() const { return kind_ == Kind::Object ? &object_ : nullptr; }

namespace {

// A number the way the page's own toString() prints it: shortest digits that
// read back to the same value, fixed notation for exponents -7 < e < 21.
std::string NumberDescription(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0) return "0";  // also -0

  std::string out;
  if (d < 0) {
    out = "-";
    d = -d;
  }
  char buf[64];
  // Without a precision, to_chars gives the shortest digits that read back exactly. For example,
  // 1234.5 gives "1.2345e+03".
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, res.ptr);  // "d.ddde[+-]xx"
  const auto ePos = sci.find('e');
  std::string digits = sci.substr(0, ePos);
  // A one-digit mantissa such as "1e+20" has no point to drop.
  if (digits.size() > 1) digits.erase(1, 1);  // drop the point
  // atoi reads the sign too, so "-04" gives -4.
  const int exponent = std::atoi(sci.c_str() + ePos + 1);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point

  // k is the number of digits and n is where the point falls. For 1e20, digits "1" and n = 21 give
  // "1" followed by 20 zeros.
  if (k <= n && n <= 21) {
    out += digits + std::string(n - k, '0');
  } else if (0 < n && n <= 21) {
    out += digits.substr(0, n) + "." + digits.substr(n);
  } else if (-6 < n && n <= 0) {
    out += "0." + std::string(-n, '0') + digits;
  } else {
    out += digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += "e";
    out += (n - 1 < 0) ? "-" : "+";
    out += std::to_string(std::abs(n - 1));
  }
  return out;
}

// JSON as the page's JSON.stringify() would give it: integral numbers without
// a fraction, undefined members left out, undefined array items as null.
nlohmann::json ToJson(const ScriptValue& v) {
  switch (v.kind()) {
    case ScriptValue::Kind::Undefined:
    case ScriptValue::Kind::Null:
      return nullptr;
    case ScriptValue::Kind::Boolean:
      return *v.boolean();
    case ScriptValue::Kind::Number: {
      // For example, 3.0 becomes the integer 3, so the dump prints "3" and not "3.0".
      const double d = *v.number();
      // Below 2^53 an integral double is exactly an int64.
      if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9007199254740992.0)
        return static_cast<std::int64_t>(d);
      // NaN and the infinities have no JSON form; they become null, as in JSON.stringify.
      if (!std::isfinite(d)) return nullptr;
      return d;
    }
    case ScriptValue::Kind::Text:
      return *v.text();
    case ScriptValue::Kind::Array: {
      auto out = nlohmann::json::array();
      // An undefined item reaches the Undefined case and becomes null, so indices stay in place.
      for (const auto& item : *v.array()) out.push_back(ToJson(item));
      return out;
    }
    case ScriptValue::Kind::Object: {
      auto out = nlohmann::json::object();
      for (const auto& [key, member] : *v.object()) {
        if (member.kind() == ScriptValue::Kind::Undefined) continue;
        out[key] = ToJson(member);
      }
      return out;
    }
  }
  // Reached only if kind_ holds a value outside the enum.
  return nullptr;
}

}  // namespace

std::string ScriptValue::description() const {
  switch (kind_) {
    case Kind::Undefined:
      // Undefined describes as the empty text.
      return "";
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return bool_ ? "true" : "false";
    case Kind::Number:
      return NumberDescription(number_);
    case Kind::Text:
      return text_;
    case Kind::Array:
    case Kind::Object:
      // dump(-1) gives compact output with no indentation. With ensure_ascii false, UTF-8 stays as
      // it is. The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
      return ToJson(*this).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  return "";
}

}  // namespace kp

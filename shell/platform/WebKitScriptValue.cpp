// JSCValue -> ScriptValue, converted once so handlers never touch WebKit types.
#include "WebKitScriptValue.h"

#include <glib-object.h>

#include <cmath>
#include <optional>
#include <string>

#include "Utf8.h"

namespace kp {

namespace {

// What is left of one body's allowance.
struct Budget {
  std::size_t items = kMaxScriptValueItems;
  std::size_t textBytes = kMaxScriptValueTextBytes;
  bool exceeded = false;

  bool takeItems(double count) {
    if (!exceeded && count <= static_cast<double>(items)) {
      items -= static_cast<std::size_t>(count);
      return true;
    }
    exceeded = true;
    return false;
  }
};

// A number-valued property ("length"), or nothing.
std::optional<double> NumberProperty(JSCValue* value, const char* name) {
  JSCValue* property = jsc_value_object_get_property(value, name);
  if (!property) return std::nullopt;
  std::optional<double> out;
  if (jsc_value_is_number(property)) out = jsc_value_to_double(property);
  g_object_unref(property);
  return out;
}

// The whole text with its length, or nothing when it does not convert exactly.
// The engine gives up at a lone surrogate and hands back only what came
// before it, so the result is checked against the text's own length.
std::optional<std::string> TextOf(JSCValue* value, Budget& budget) {
  const std::optional<double> units = NumberProperty(value, "length");
  // Each UTF-16 unit takes at least one UTF-8 byte: a text that cannot fit
  // is refused before it is copied.
  if (!units || !(*units <= static_cast<double>(budget.textBytes))) {
    budget.exceeded = true;
    return std::nullopt;
  }
  GBytes* bytes = jsc_value_to_string_as_bytes(value);
  if (!bytes) return std::nullopt;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string text(data ? data : "", data ? size : 0);
  g_bytes_unref(bytes);
  if (text.size() > budget.textBytes) {
    budget.exceeded = true;
    return std::nullopt;
  }
  budget.textBytes -= text.size();
  if (UTF16Length(text) != static_cast<std::size_t>(*units)) return std::nullopt;
  return text;
}

ScriptValue Convert(JSCValue* value, int depth, Budget& budget) {
  if (budget.exceeded || !value || jsc_value_is_undefined(value)) return ScriptValue();
  if (jsc_value_is_null(value)) return ScriptValue::null();
  if (jsc_value_is_boolean(value)) return ScriptValue::boolean(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) return ScriptValue::number(jsc_value_to_double(value));
  if (jsc_value_is_string(value)) {
    auto text = TextOf(value, budget);
    return text ? ScriptValue::text(std::move(*text)) : ScriptValue();
  }
  if (jsc_value_is_function(value)) return ScriptValue();
  if (depth >= kMaxScriptValueDepth) return ScriptValue();

  if (jsc_value_is_array(value)) {
    // The length, not the items present: a sparse array costs what it claims,
    // and one claiming more than the allowance is refused before any item
    // is read.
    const double length = NumberProperty(value, "length").value_or(0);
    if (!std::isfinite(length) || length < 0 || !budget.takeItems(length)) return ScriptValue();
    ScriptValue::Array items;
    items.reserve(static_cast<std::size_t>(length));
    for (guint i = 0; i < static_cast<guint>(length) && !budget.exceeded; ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      items.push_back(Convert(item, depth + 1, budget));
      if (item) g_object_unref(item);
    }
    return ScriptValue::array(std::move(items));
  }
  if (jsc_value_is_object(value)) {
    ScriptValue::Object members;
    gchar** names = jsc_value_object_enumerate_properties(value);
    const guint count = names ? g_strv_length(names) : 0;
    if (budget.takeItems(count)) {
      for (gchar** name = names; name && *name && !budget.exceeded; ++name) {
        JSCValue* member = jsc_value_object_get_property(value, *name);
        members.emplace(*name, Convert(member, depth + 1, budget));
        if (member) g_object_unref(member);
      }
    }
    g_strfreev(names);
    return ScriptValue::object(std::move(members));
  }
  return ScriptValue();
}

}  // namespace

ScriptValue ScriptValueFromJSC(JSCValue* value) {
  Budget budget;
  ScriptValue out = Convert(value, 0, budget);
  if (budget.exceeded) return ScriptValue();
  return out;
}

}  // namespace kp

// JSCValue -> ScriptValue, converted once so handlers never touch WebKit types.
#include "WebKitScriptValue.h"

#include <glib-object.h>

#include <string>

namespace kp {

namespace {

std::string TakeString(char* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

ScriptValue Convert(JSCValue* value, int depth) {
  if (!value || jsc_value_is_undefined(value)) return ScriptValue();
  if (jsc_value_is_null(value)) return ScriptValue::null();
  if (jsc_value_is_boolean(value)) return ScriptValue::boolean(jsc_value_to_boolean(value));
  if (jsc_value_is_number(value)) return ScriptValue::number(jsc_value_to_double(value));
  if (jsc_value_is_string(value)) return ScriptValue::text(TakeString(jsc_value_to_string(value)));
  if (jsc_value_is_function(value)) return ScriptValue();
  if (depth >= kMaxScriptValueDepth) return ScriptValue();

  if (jsc_value_is_array(value)) {
    JSCValue* lengthValue = jsc_value_object_get_property(value, "length");
    const double length = lengthValue ? jsc_value_to_double(lengthValue) : 0;
    if (lengthValue) g_object_unref(lengthValue);
    ScriptValue::Array items;
    for (guint i = 0; i < static_cast<guint>(length > 0 ? length : 0); ++i) {
      JSCValue* item = jsc_value_object_get_property_at_index(value, i);
      items.push_back(Convert(item, depth + 1));
      if (item) g_object_unref(item);
    }
    return ScriptValue::array(std::move(items));
  }
  if (jsc_value_is_object(value)) {
    ScriptValue::Object members;
    gchar** names = jsc_value_object_enumerate_properties(value);
    for (gchar** name = names; name && *name; ++name) {
      JSCValue* member = jsc_value_object_get_property(value, *name);
      members.emplace(*name, Convert(member, depth + 1));
      if (member) g_object_unref(member);
    }
    g_strfreev(names);
    return ScriptValue::object(std::move(members));
  }
  return ScriptValue();
}

}  // namespace

ScriptValue ScriptValueFromJSC(JSCValue* value) { return Convert(value, 0); }

}  // namespace kp

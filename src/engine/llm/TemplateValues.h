#pragma once
// The value rules: truth, text and JSON forms, equality, numbers and lengths.
#include "engine/llm/TemplateSyntax.h"

namespace engine::llm::tpl {

// a op b on 64-bit integers ("+", "-" or "*"); fails where the result does not fit.
long long checkedInt(const std::string &op, long long a, long long b);
// A number as a 64-bit integer; fails for NaN and values outside the range.
long long toInteger(double x);
bool truthy(const JValue &v);
std::string toText(const JValue &v);
std::string jsonString(const std::string &s);
std::string toJson(const JValue &v);
bool equal(const JValue &a, const JValue &b);
double asNumber(const JValue &v);
std::string trimmed(const std::string &s, const std::string &chars = " \t\n\r\f\v");
long long length(const JValue &v);

} // namespace engine::llm::tpl

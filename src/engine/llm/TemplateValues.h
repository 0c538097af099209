#pragma once
// The value rules: truth, text and JSON forms, equality, numbers and lengths.
#include <cstdint>

#include "engine/llm/TemplateSyntax.h"

namespace engine::llm::tpl {

// a op b on 64-bit integers ("+", "-" or "*"); fails where the result does not fit.
long long checkedInt(const std::string &op, long long a, long long b);
// A number as a 64-bit integer; fails for NaN and values outside the range.
long long toInteger(double x);
// A value as a 64-bit integer: integers as they are, other numbers through toInteger.
long long asInteger(const JValue &v);
bool truthy(const JValue &v);
// The text and JSON forms; fail when they would be longer than `limit` bytes.
std::string toText(const JValue &v, size_t limit = SIZE_MAX);
std::string jsonString(const std::string &s);
std::string toJson(const JValue &v, size_t limit = SIZE_MAX);
bool equal(const JValue &a, const JValue &b);
double asNumber(const JValue &v);
std::string trimmed(const std::string &s, const std::string &chars = " \t\n\r\f\v");
long long length(const JValue &v);
// Where `pattern` (not empty) occurs in `text`, left to right without overlaps, at most `most`
// times; linear in the sizes, whatever the text.
std::vector<size_t> occurrences(const std::string &text, const std::string &pattern, size_t most = SIZE_MAX);

} // namespace engine::llm::tpl

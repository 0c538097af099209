/*
 * Defines how template values behave outside the renderer's control flow: conversion to numbers
 * and text, truth, comparison, and string searching. The functions keep no state, and they report
 * bad input by throwing through fail. toText and toJson lean on each other: toText passes lists
 * and dicts to toJson, whose helper appendJson comes back to toText only for numbers, so the two
 * cannot loop.
 */
#include "engine/llm/TemplateValues.h"

#include <cstdio>
#include <sstream>

namespace engine::llm::tpl {

// a op b on 64-bit integers; fails where the result does not fit.
long long checkedInt(const std::string &op, long long a, long long b)
{
    long long r = 0;
    // The builtins report overflow instead of running into undefined behaviour. An operator other
    // than "+" and "-" is taken as a multiplication.
    const bool overflow = op == "+"   ? __builtin_add_overflow(a, b, &r)
                          : op == "-" ? __builtin_sub_overflow(a, b, &r)
                                      : __builtin_mul_overflow(a, b, &r);
    if (overflow)
        fail("integer overflow in '" + op + "'");
    return r;
}

// A number as a 64-bit integer; fails for NaN and values outside the range.
long long toInteger(double x)
{
    // Written as a negated range test because comparisons with NaN are false, so NaN fails too.
    // 9.2e18 lies just below 2^63, which keeps the cast defined; the cast drops the fraction, so
    // -2.9 becomes -2.
    if (!(x >= -9.2e18 && x <= 9.2e18))
        fail("number out of range");
    return (long long)x;
}

// Integers skip the detour through double, which would round those beyond 2^53.
long long asInteger(const JValue &v)
{
    return v.kind == JValue::Int ? v.i : toInteger(asNumber(v));
}

// Strings count by length alone, so "0" and "False" are true.
bool truthy(const JValue &v)
{
    switch (v.kind) {
    case JValue::Undefined: case JValue::None: return false;
    case JValue::Bool: return v.b;
    case JValue::Int: return v.i != 0;
    case JValue::Float: return v.f != 0;
    case JValue::String: return !v.s.empty();
    case JValue::List: return !v.list->empty();
    case JValue::Dict: return !v.dict->empty();
    }
    return false;
}

// Only lists and dicts are held to `limit`; a string comes back whole. Booleans depend on where
// they stand: True on its own, but true inside a list, which is written as JSON.
std::string toText(const JValue &v, size_t limit)
{
    switch (v.kind) {
    case JValue::Undefined: return "";
    case JValue::None: return "None";
    case JValue::Bool: return v.b ? "True" : "False";
    case JValue::Int: return std::to_string(v.i);
    case JValue::Float: {
        std::ostringstream o;
        o << v.f;
        return o.str();
    }
    case JValue::String: return v.s;
    default: return toJson(v, limit);
    }
}

std::string jsonString(const std::string &s)
{
    std::string o = "\"";
    // Unsigned, so that bytes from 0x80 up do not look negative and pass for control characters;
    // UTF-8 text goes through unchanged.
    for (unsigned char c : s) {
        switch (c) {
        case '"': o += "\\\""; break;
        case '\\': o += "\\\\"; break;
        case '\n': o += "\\n"; break;
        case '\r': o += "\\r"; break;
        case '\t': o += "\\t"; break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof buf, "\\u%04x", c);
                o += buf;
            } else {
                o += char(c);
            }
        }
    }
    return o + "\"";
}

namespace {

// Recurses once per nesting level with no depth check of its own, so it relies on values being
// kept within kMaxValueDepth.
void appendJson(std::string &o, const JValue &v, size_t limit)
{
    switch (v.kind) {
    case JValue::Undefined: case JValue::None: o += "null"; break;
    case JValue::Bool: o += v.b ? "true" : "false"; break;
    case JValue::String: o += jsonString(v.s); break;
    case JValue::List:
        o += '[';
        for (size_t k = 0; k < v.list->size(); ++k) {
            if (k)
                o += ", ";
            appendJson(o, (*v.list)[k], limit);
        }
        o += ']';
        break;
    case JValue::Dict: {
        o += '{';
        bool first = true;
        for (const auto &[key, val] : *v.dict) {
            o += (first ? "" : ", ") + jsonString(key) + ": ";
            appendJson(o, val, limit);
            first = false;
        }
        o += '}';
        break;
    }
    default: o += toText(v); break;
    }
    // A list may hold the same long string many times: its text grows past any input.
    if (o.size() > limit)
        fail("writing out a value is more work than a render may do");
}

} // namespace

std::string toJson(const JValue &v, size_t limit)
{
    std::string o;
    appendJson(o, v, limit);
    return o;
}

// Integers, floats and booleans compare as doubles, so 1, 1.0 and True are equal. Undefined and
// None also equal each other; other mixed kinds differ.
bool equal(const JValue &a, const JValue &b)
{
    const bool an = a.kind == JValue::Int || a.kind == JValue::Float || a.kind == JValue::Bool;
    const bool bn = b.kind == JValue::Int || b.kind == JValue::Float || b.kind == JValue::Bool;
    auto num = [](const JValue &v) { return v.kind == JValue::Float ? v.f : v.kind == JValue::Bool ? double(v.b) : double(v.i); };
    if (an && bn)
        return num(a) == num(b);
    if (a.kind != b.kind)
        return (a.kind == JValue::Undefined || a.kind == JValue::None) && (b.kind == JValue::Undefined || b.kind == JValue::None);
    switch (a.kind) {
    case JValue::String: return a.s == b.s;
    case JValue::List:
        if (a.list->size() != b.list->size())
            return false;
        for (size_t k = 0; k < a.list->size(); ++k)
            if (!equal((*a.list)[k], (*b.list)[k]))
                return false;
        return true;
    case JValue::Dict: return a.dict == b.dict;
    default: return true;
    }
}

// Strings are not parsed: "5" fails here, as do None and lists.
double asNumber(const JValue &v)
{
    if (v.kind == JValue::Int)
        return double(v.i);
    if (v.kind == JValue::Float)
        return v.f;
    if (v.kind == JValue::Bool)
        return v.b;
    fail("a number was expected");
}

std::string trimmed(const std::string &s, const std::string &chars)
{
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string::npos)
        return "";
    // Since `b` was found, the second search succeeds as well. For " ab " the positions are 1 and
    // 2, which gives a length of 2.
    return s.substr(b, s.find_last_not_of(chars) - b + 1);
}

long long length(const JValue &v)
{
    if (v.kind == JValue::String)
        return (long long)v.s.size();
    if (v.kind == JValue::List)
        return (long long)v.list->size();
    if (v.kind == JValue::Dict)
        return (long long)v.dict->size();
    fail("length of a value without one");
}

std::vector<size_t> occurrences(const std::string &text, const std::string &pattern, size_t most)
{
    // Knuth-Morris-Pratt: std::string::find compares anew at every position.
    std::vector<size_t> fallback(pattern.size(), 0);
    for (size_t k = 1, m = 0; k < pattern.size(); ++k) {
        while (m && pattern[k] != pattern[m])
            m = fallback[m - 1];
        if (pattern[k] == pattern[m])
            ++m;
        fallback[k] = m;
    }
    std::vector<size_t> found;
    for (size_t k = 0, m = 0; k < text.size() && found.size() < most; ++k) {
        while (m && text[k] != pattern[m])
            m = fallback[m - 1];
        if (text[k] == pattern[m])
            ++m;
        if (m == pattern.size()) {
            found.push_back(k + 1 - m);
            // Starting over from zero rules out overlaps: "aa" in "aaaa" is found at 0 and 2, not
            // at 1.
            m = 0;
        }
    }
    return found;
}

} // namespace engine::llm::tpl

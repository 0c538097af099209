// The methods, functions, filters and tests that templates may call.
#include "engine/llm/TemplateRenderer.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <sstream>

#include "engine/llm/TemplateValues.h"

namespace engine::llm::tpl {

// Runs method m on a string or a dict; an unknown name, or a receiver of another kind, fails.
// filter() comes here too for upper, lower and items, so a change shows in both the method and the
// filter form.
JValue Renderer::method(const JValue &obj, const std::string &m, const std::vector<JValue> &a)
{
    // Gives a shared default value for an argument that was not passed, so the branches below can
    // read arguments without checking the count.
    auto arg = [&](size_t k) -> const JValue & {
        static const JValue undef;
        return k < a.size() ? a[k] : undef;
    };
    if (obj.kind == JValue::String) {
        const std::string &s = obj.s;
        if (m == "strip" || m == "lstrip" || m == "rstrip") {
            // The argument is a set of characters, not a prefix or suffix: "xyabx".strip("yx")
            // gives "ab".
            const std::string chars = arg(0).kind == JValue::String ? arg(0).s : " \t\n\r\f\v";
            size_t b = m == "rstrip" ? 0 : s.find_first_not_of(chars);
            if (b == std::string::npos)
                return JValue::str("");
            // If rstrip finds nothing to keep, find_last_not_of gives npos and the + 1 wraps to 0,
            // so the result is empty. For "  ab " with strip, b is 2 and e is 4.
            size_t e = m == "lstrip" ? s.size() : s.find_last_not_of(chars) + 1;
            return JValue::str(s.substr(b, e - b));
        }
        // Searching backwards from position 0 can only match at the start, so the rest of the
        // string is not scanned.
        if (m == "startswith")
            return JValue::boolean(s.rfind(text(arg(0)), 0) == 0);
        if (m == "endswith") {
            const std::string x = text(arg(0));
            // The length test comes first because the subtraction would wrap when x is longer than
            // s.
            return JValue::boolean(s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0);
        }
        if (m == "upper" || m == "lower") {
            std::string r = s;
            // The cast is needed: a negative char is undefined input for std::toupper and
            // std::tolower, and bytes of UTF-8 sequences are negative where char is signed.
            for (char &c : r)
                c = char(m == "upper" ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
            return JValue::str(r);
        }
        if (m == "split") {
            JList parts;
            const std::string sep = text(arg(0));
            // An empty separator means splitting on runs of whitespace, which yields no empty
            // parts. A real separator keeps them: "a,,b" by "," gives "a", "" and "b".
            if (sep.empty()) {
                std::istringstream in(s);
                std::string w;
                while (in >> w) {
                    charge(kItemCost);
                    parts.push_back(JValue::str(w));
                }
            } else {
                size_t from = 0;
                for (size_t at : occurrences(s, sep)) {
                    charge(kItemCost);
                    parts.push_back(JValue::str(s.substr(from, at - from)));
                    from = at + sep.size();
                }
                // The tail after the last match is added even when empty, so a string without the
                // separator gives a list of one, the string itself.
                parts.push_back(JValue::str(s.substr(from)));
            }
            return JValue::makeList(std::move(parts));
        }
        if (m == "replace")
            return replaceAll(s, text(arg(0)), text(arg(1)));
    }
    if (obj.kind == JValue::Dict) {
        if (m == "get") {
            JValue v = attr(obj, text(arg(0)));
            // Without a fallback argument the result is none rather than undefined, so it still
            // passes the "defined" test. A key holding an undefined value counts as absent.
            return v.kind == JValue::Undefined ? (a.size() > 1 ? a[1] : JValue::none()) : v;
        }
        if (m == "items" || m == "keys" || m == "values") {
            JList out;
            // Follows the dict's own iteration order for all three methods, so keys and values
            // line up; items gives two-element lists.
            for (const auto &[k, v] : *obj.dict) {
                charge(kItemCost);
                out.push_back(m == "items" ? JValue::makeList({JValue::str(k), v}) : m == "keys" ? JValue::str(k) : v);
            }
            return JValue::makeList(std::move(out));
        }
    }
    fail("unsupported method '" + m + "'");
}

// Finds all matches before building anything, so the exact result size can be checked against the
// limit ahead of the allocation. With "aXbX", "X" and "--" the size is 4 - 2 + 4 = 6, for
// "a--b--". An empty search text leaves the string unchanged.
JValue Renderer::replaceAll(const std::string &s, const std::string &from, const std::string &to)
{
    if (from.empty())
        return JValue::str(s);
    const std::vector<size_t> found = occurrences(s, from);
    // At most s.size() matches of at most kMaxWork bytes each: the size fits in 64 bits.
    reserve(uint64_t(s.size()) - found.size() * from.size() + uint64_t(found.size()) * to.size(), "replacing text");
    std::string r;
    r.reserve(s.size() - found.size() * from.size() + found.size() * to.size());
    size_t at = 0;
    for (size_t k : found) {
        // Copies the stretch between the previous match and this one, then the replacement; the
        // text after the last match is added on return.
        r.append(s, at, k - at).append(to);
        at = k + from.size();
    }
    return JValue::str(r.append(s, at));
}

// args[0] is the callee and the rest are positional arguments, evaluated before the receiver of a
// method. The callee itself is never evaluated as a value: only an attribute or one of the names
// below can be called.
JValue Renderer::call(const Expr &e)
{
    const Expr &callee = *e.args[0];
    std::vector<JValue> a = evalArgs(e, 1);
    if (callee.kind == Expr::Attr)
        return method(eval(*callee.args[0]), callee.name, a);
    if (callee.kind == Expr::Var) {
        if (callee.name == "raise_exception")
            fail("the template refused the input: " + (a.empty() ? std::string() : text(a[0])));
        if (callee.name == "namespace") {
            // Only keyword arguments become entries of the new dict.
            JDict d;
            for (const auto &[k, v] : e.kwargs)
                d[k] = eval(*v);
            return JValue::makeDict(std::move(d));
        }
        if (callee.name == "strftime_now") {
            const std::time_t now = std::time(nullptr);
            std::tm tm {};
            gmtime_r(&now, &tm);
            char buf[128];
            const std::string fmt = a.empty() ? "%Y-%m-%d" : text(a[0]);
            // strftime returns 0 when the text does not fit, and the buffer's contents are then
            // unspecified, so the result falls back to an empty string. The time is in UTC.
            return JValue::str(std::strftime(buf, sizeof buf, fmt.c_str(), &tm) ? buf : "");
        }
        // One argument is the end, counting from 0; with two, they are start and end. The end is
        // left out, so range(2, 5) gives 2, 3, 4, and an end at or below the start gives an empty
        // list.
        if (callee.name == "range") {
            long long from = 0, to = 0;
            if (a.size() == 1)
                to = asInteger(a[0]);
            else if (a.size() >= 2) {
                from = asInteger(a[0]);
                to = asInteger(a[1]);
            }
            // The difference as unsigned: range(-9e18, 9e18) does not fit a signed one.
            const uint64_t count = to > from ? uint64_t(to) - uint64_t(from) : 0;
            const std::string what = "a range of " + std::to_string(count) + " items";
            // This check must stay ahead of the next one, whose product relies on count being
            // bounded already.
            reserve(count, what);
            reserve(count * kItemCost, what); // count <= kMaxWork: no overflow
            charge(size_t(count) * kItemCost);
            JList l;
            l.reserve(size_t(count));
            for (long long k = from; k < to; ++k)
                l.push_back(JValue::integer(k));
            return JValue::makeList(std::move(l));
        }
    }
    fail("unsupported function call");
}

// args[0] is the filtered value and the rest are the filter's arguments. Text filters convert
// their input with text() first, so they take numbers as well as strings.
JValue Renderer::filter(const Expr &e)
{
    JValue v = eval(*e.args[0]);
    std::vector<JValue> a = evalArgs(e, 1);
    const std::string &f = e.name;
    if (f == "trim")
        return JValue::str(trimmed(text(v)));
    if (f == "length" || f == "count")
        return JValue::integer(length(v));
    if (f == "tojson")
        return JValue::str(toJson(v, remaining()));
    if (f == "string")
        return JValue::str(text(v));
    if (f == "upper" || f == "lower")
        return method(JValue::str(text(v)), f, {});
    if (f == "capitalize") {
        std::string s = text(v);
        // Only the first byte is raised and the others are lowered: "hELLO" becomes "Hello".
        for (size_t k = 0; k < s.size(); ++k)
            s[k] = char(k ? std::tolower(static_cast<unsigned char>(s[k])) : std::toupper(static_cast<unsigned char>(s[k])));
        return JValue::str(s);
    }
    if (f == "default" || f == "d") {
        // Plain default replaces an undefined value only, so none stays none. A truthy second
        // argument widens it to every value that is not truthy.
        const bool boolean = a.size() > 1 && truthy(a[1]);
        if (v.kind == JValue::Undefined || (boolean && !truthy(v)))
            return a.empty() ? JValue::str("") : a[0];
        return v;
    }
    if (f == "first" || f == "last") {
        // A string counts as no list here, so it gives the default value, as an empty list does.
        if (v.kind != JValue::List || v.list->empty())
            return {};
        return f == "first" ? v.list->front() : v.list->back();
    }
    if (f == "join") {
        if (v.kind != JValue::List)
            return JValue::str(text(v));
        std::string s;
        const std::string sep = a.empty() ? "" : text(a[0]);
        for (size_t k = 0; k < v.list->size(); ++k) {
            const std::string item = text((*v.list)[k]);
            // The grown size is checked before each append, so s never exceeds the limit. The
            // separator goes in front of each item but the first.
            reserve(uint64_t(s.size()) + (k ? sep.size() : 0) + item.size(), "joining a list");
            s += (k ? sep : "") + item;
        }
        return JValue::str(s);
    }
    if (f == "items")
        return method(v, "items", {});
    if (f == "replace")
        return replaceAll(text(v), a.size() > 0 ? text(a[0]) : "", a.size() > 1 ? text(a[1]) : "");
    if (f == "int")
    {
        if (v.kind != JValue::String)
            return JValue::integer(asInteger(v));
        // strtoll sets errno on overflow but never clears it, so an old ERANGE would fail a good
        // number. Parsing stops at the first character that does not fit: "12abc" gives 12 and
        // "abc" gives 0.
        errno = 0;
        const long long i = std::strtoll(v.s.c_str(), nullptr, 10);
        if (errno == ERANGE)
            fail("number out of range: " + v.s.substr(0, 40));
        return JValue::integer(i);
    }
    if (f == "list")
        return v.kind == JValue::List ? v : JValue::makeList();
    if (f == "reverse") {
        if (v.kind == JValue::List) {
            // Builds a new list, leaving the input in its order.
            JList l(v.list->rbegin(), v.list->rend());
            return JValue::makeList(std::move(l));
        }
        std::string s = text(v);
        std::reverse(s.begin(), s.end());
        return JValue::str(s);
    }
    fail("unsupported filter '" + f + "'");
}

// Evaluates the value once and picks the check by name; an unknown name fails even under "is not".
// The equality tests, sameas included, compare with equal(), and are false when no argument was
// given.
JValue Renderer::test(const Expr &e)
{
    const JValue v = eval(*e.args[0]);
    const std::string &t = e.name;
    bool r;
    if (t == "defined")
        r = v.kind != JValue::Undefined;
    else if (t == "undefined")
        r = v.kind == JValue::Undefined;
    else if (t == "none")
        r = v.kind == JValue::None;
    else if (t == "string")
        r = v.kind == JValue::String;
    else if (t == "number" || t == "integer")
        r = v.kind == JValue::Int || (t == "number" && v.kind == JValue::Float);
    else if (t == "boolean")
        r = v.kind == JValue::Bool;
    else if (t == "mapping")
        r = v.kind == JValue::Dict;
    else if (t == "iterable" || t == "sequence")
        r = v.kind == JValue::List || v.kind == JValue::String || v.kind == JValue::Dict;
    else if (t == "true" || t == "false")
        r = v.kind == JValue::Bool && v.b == (t == "true");
    else if (t == "equalto" || t == "eq" || t == "sameas")
        r = e.args.size() > 1 && equal(v, eval(*e.args[1]));
    else
        fail("unsupported test '" + t + "'");
    // Applies "is not" in one place: for 5 "is not string", r is false and negate is true, which
    // gives true.
    return JValue::boolean(r != e.negate);
}

} // namespace engine::llm::tpl

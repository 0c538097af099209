// The methods, functions, filters and tests that templates may call.
#include "engine/llm/TemplateRenderer.h"

#include <algorithm>
#include <ctime>
#include <sstream>

#include "engine/llm/TemplateValues.h"

namespace engine::llm::tpl {

JValue Renderer::method(const JValue &obj, const std::string &m, const std::vector<JValue> &a)
{
    auto arg = [&](size_t k) -> const JValue & {
        static const JValue undef;
        return k < a.size() ? a[k] : undef;
    };
    if (obj.kind == JValue::String) {
        const std::string &s = obj.s;
        if (m == "strip" || m == "lstrip" || m == "rstrip") {
            const std::string chars = arg(0).kind == JValue::String ? arg(0).s : " \t\n\r\f\v";
            size_t b = m == "rstrip" ? 0 : s.find_first_not_of(chars);
            if (b == std::string::npos)
                return JValue::str("");
            size_t e = m == "lstrip" ? s.size() : s.find_last_not_of(chars) + 1;
            return JValue::str(s.substr(b, e - b));
        }
        if (m == "startswith")
            return JValue::boolean(s.rfind(toText(arg(0)), 0) == 0);
        if (m == "endswith") {
            const std::string x = toText(arg(0));
            return JValue::boolean(s.size() >= x.size() && s.compare(s.size() - x.size(), x.size(), x) == 0);
        }
        if (m == "upper" || m == "lower") {
            std::string r = s;
            for (char &c : r)
                c = char(m == "upper" ? std::toupper(static_cast<unsigned char>(c)) : std::tolower(static_cast<unsigned char>(c)));
            return JValue::str(r);
        }
        if (m == "split") {
            JList parts;
            const std::string sep = toText(arg(0));
            if (sep.empty()) {
                std::istringstream in(s);
                std::string w;
                while (in >> w)
                    parts.push_back(JValue::str(w));
            } else {
                size_t from = 0, at;
                while ((at = s.find(sep, from)) != std::string::npos) {
                    parts.push_back(JValue::str(s.substr(from, at - from)));
                    from = at + sep.size();
                }
                parts.push_back(JValue::str(s.substr(from)));
            }
            return JValue::makeList(std::move(parts));
        }
        if (m == "replace")
            return replaceAll(s, toText(arg(0)), toText(arg(1)));
    }
    if (obj.kind == JValue::Dict) {
        if (m == "get") {
            JValue v = attr(obj, toText(arg(0)));
            return v.kind == JValue::Undefined ? (a.size() > 1 ? a[1] : JValue::none()) : v;
        }
        if (m == "items" || m == "keys" || m == "values") {
            JList out;
            for (const auto &[k, v] : *obj.dict)
                out.push_back(m == "items" ? JValue::makeList({JValue::str(k), v}) : m == "keys" ? JValue::str(k) : v);
            return JValue::makeList(std::move(out));
        }
    }
    fail("unsupported method '" + m + "'");
}

JValue Renderer::replaceAll(std::string s, const std::string &from, const std::string &to)
{
    if (from.empty())
        return JValue::str(s);
    size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
    return JValue::str(s);
}

JValue Renderer::call(const Expr &e)
{
    const Expr &callee = *e.args[0];
    std::vector<JValue> a = evalArgs(e, 1);
    if (callee.kind == Expr::Attr)
        return method(eval(*callee.args[0]), callee.name, a);
    if (callee.kind == Expr::Var) {
        if (callee.name == "raise_exception")
            fail("the template refused the input: " + (a.empty() ? std::string() : toText(a[0])));
        if (callee.name == "namespace") {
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
            const std::string fmt = a.empty() ? "%Y-%m-%d" : toText(a[0]);
            return JValue::str(std::strftime(buf, sizeof buf, fmt.c_str(), &tm) ? buf : "");
        }
        if (callee.name == "range") {
            long long from = 0, to = 0;
            if (a.size() == 1)
                to = toInteger(asNumber(a[0]));
            else if (a.size() >= 2) {
                from = toInteger(asNumber(a[0]));
                to = toInteger(asNumber(a[1]));
            }
            JList l;
            for (long long k = from; k < to && l.size() < 100000; ++k)
                l.push_back(JValue::integer(k));
            return JValue::makeList(std::move(l));
        }
    }
    fail("unsupported function call");
}

JValue Renderer::filter(const Expr &e)
{
    JValue v = eval(*e.args[0]);
    std::vector<JValue> a = evalArgs(e, 1);
    const std::string &f = e.name;
    if (f == "trim")
        return JValue::str(trimmed(toText(v)));
    if (f == "length" || f == "count")
        return JValue::integer(length(v));
    if (f == "tojson")
        return JValue::str(toJson(v));
    if (f == "string")
        return JValue::str(toText(v));
    if (f == "upper" || f == "lower")
        return method(JValue::str(toText(v)), f, {});
    if (f == "capitalize") {
        std::string s = toText(v);
        for (size_t k = 0; k < s.size(); ++k)
            s[k] = char(k ? std::tolower(static_cast<unsigned char>(s[k])) : std::toupper(static_cast<unsigned char>(s[k])));
        return JValue::str(s);
    }
    if (f == "default" || f == "d") {
        const bool boolean = a.size() > 1 && truthy(a[1]);
        if (v.kind == JValue::Undefined || (boolean && !truthy(v)))
            return a.empty() ? JValue::str("") : a[0];
        return v;
    }
    if (f == "first" || f == "last") {
        if (v.kind != JValue::List || v.list->empty())
            return {};
        return f == "first" ? v.list->front() : v.list->back();
    }
    if (f == "join") {
        if (v.kind != JValue::List)
            return JValue::str(toText(v));
        std::string s;
        const std::string sep = a.empty() ? "" : toText(a[0]);
        for (size_t k = 0; k < v.list->size(); ++k)
            s += (k ? sep : "") + toText((*v.list)[k]);
        return JValue::str(s);
    }
    if (f == "items")
        return method(v, "items", {});
    if (f == "replace")
        return replaceAll(toText(v), a.size() > 0 ? toText(a[0]) : "", a.size() > 1 ? toText(a[1]) : "");
    if (f == "int")
        return JValue::integer(v.kind == JValue::String ? std::atoll(v.s.c_str()) : (long long)asNumber(v));
    if (f == "list")
        return v.kind == JValue::List ? v : JValue::makeList();
    if (f == "reverse") {
        if (v.kind == JValue::List) {
            JList l(v.list->rbegin(), v.list->rend());
            return JValue::makeList(std::move(l));
        }
        std::string s = toText(v);
        std::reverse(s.begin(), s.end());
        return JValue::str(s);
    }
    fail("unsupported filter '" + f + "'");
}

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
    return JValue::boolean(r != e.negate);
}

} // namespace engine::llm::tpl

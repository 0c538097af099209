/*
 * Walks a template's node tree and appends the text it yields to `out`. run hands each node to
 * exec, which gets values through eval; eval wraps evalNode, whose operators call eval again for
 * their operands, so nested results are charged and depth-checked too. Variables live in `scopes`,
 * innermost last: a for loop pushes a scope and pops it afterwards, and a plain set writes to the
 * innermost one. Everything draws on one total, `work`, and a step that would exceed kMaxWork ends
 * the render through fail.
 */
#include "engine/llm/TemplateRenderer.h"

#include <algorithm>
#include <cmath>

#include "engine/llm/TemplateValues.h"

namespace engine::llm::tpl {

// Searches from the innermost scope outwards, so a loop variable hides a global of the same name.
// An unknown name gives a default value instead of failing.
JValue Renderer::lookup(const std::string &n) const
{
    for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
        auto f = it->find(n);
        if (f != it->end())
            return f->second;
    }
    return {};
}

void Renderer::run(const std::vector<NodeP> &nodes)
{
    for (const auto &n : nodes)
        exec(*n);
}

void Renderer::exec(const Node &n)
{
    switch (n.kind) {
    case Node::Text:
        charge(n.text.size());
        out += n.text;
        break;
    case Node::Output: {
        // A string is paid for twice, in eval and again as output: printing a variable that holds
        // 100 bytes costs 16 + 100 + 100 = 216 units.
        const std::string s = text(eval(*n.expr));
        charge(s.size());
        out += s;
        break;
    }
    case Node::If:
        // The first branch that holds wins and later conditions are not evaluated; a branch with a
        // null condition is the else. No scope is pushed, so a set in the body stays visible after
        // the if.
        for (const auto &[cond, body] : n.branches)
            if (!cond || truthy(eval(*cond))) {
                run(body);
                break;
            }
        break;
    case Node::Set: {
        JValue v = eval(*n.expr);
        const std::string &target = n.vars[0];
        const size_t dot = target.find('.');
        if (dot == std::string::npos) {
            // Inside a for body this is the loop's scope: the variable lasts from one iteration to
            // the next and is gone after the loop.
            scopes.back()[target] = v;
        } else {
            // The lookup may find the namespace in an outer scope, and the write below goes
            // through its dict pointer. That is how a loop body can leave a result behind for the
            // code after the loop.
            JValue ns = lookup(target.substr(0, dot));
            if (ns.kind != JValue::Dict)
                fail("'" + target.substr(0, dot) + "' is not a namespace");
            (*ns.dict)[target.substr(dot + 1)] = v;
            // A namespace stored in itself would be a cycle: never freed, endless to print.
            if (!withinDepth(ns)) {
                // The entry has to go before fail throws, since unwinding alone would leave a
                // cycle in place.
                ns.dict->erase(target.substr(dot + 1));
                fail("'" + target + "' nests values more than " + std::to_string(kMaxValueDepth) + " deep");
            }
        }
        break;
    }
    case Node::For: {
        JValue seq = eval(*n.expr);
        // The loop runs over a copy of the items, so a body that sets an attribute of the dict it
        // loops over does not change which keys are visited.
        std::vector<JValue> items;
        if (seq.kind == JValue::List)
            items = *seq.list;
        else if (seq.kind == JValue::Dict)
            for (const auto &kv : *seq.dict)
                items.push_back(JValue::str(kv.first));
        else if (seq.kind == JValue::String)
            for (char c : seq.s) {
                charge(kItemCost);
                items.push_back(JValue::str(std::string(1, c)));
            }
        else if (seq.kind != JValue::Undefined && seq.kind != JValue::None)
            fail("cannot loop over this value");
        scopes.emplace_back();
        std::vector<JValue> kept;
        // The filter runs over all items before the first body does, because `length`, `revindex`
        // and `last` need the number of kept items. The filter therefore cannot see this loop's
        // own `loop` variable.
        for (const JValue &item : items) {
            charge(kIterationCost);
            bind(n.vars, item);
            if (!n.filter || truthy(eval(*n.filter)))
                kept.push_back(item);
        }
        for (size_t k = 0; k < kept.size(); ++k) {
            charge(kIterationCost);
            bind(n.vars, kept[k]);
            const long long len = (long long)kept.size(), idx = (long long)k;
            // With three items of which the filter drops one, the first pass has index 1, revindex
            // 2, length 2, first true and last false.
            scopes.back()["loop"] = JValue::makeDict({{"index", JValue::integer(idx + 1)},
                                                      {"index0", JValue::integer(idx)},
                                                      {"revindex", JValue::integer(len - idx)},
                                                      {"revindex0", JValue::integer(len - idx - 1)},
                                                      {"first", JValue::boolean(k == 0)},
                                                      {"last", JValue::boolean(k + 1 == kept.size())},
                                                      {"length", JValue::integer(len)}});
            run(n.body);
        }
        // Popped before the else body runs, so a set in there reaches the enclosing scope.
        scopes.pop_back();
        if (kept.empty())
            run(n.elseBody);
        break;
    }
    }
}

// Compares with what is left instead of adding first, so a huge `n` cannot wrap around. `work`
// thus stays at or below kMaxWork, which remaining() needs for its subtraction.
void Renderer::charge(size_t n)
{
    if (n > remaining())
        fail("rendering takes too much work");
    work += n;
}

// Checks without charging: the result is charged once eval returns it, but by then the memory
// would already be taken.
void Renderer::reserve(uint64_t n, const std::string &what) const
{
    if (n > remaining())
        fail(what + " is more work than a render may do");
}

// Scalars pass at any depth. A list or dict at depth 64 fails even when empty, so 64 nested levels
// are accepted and a 65th is not; this also ends the walk through a cycle.
bool Renderer::withinDepth(const JValue &v, int depth)
{
    if (v.kind != JValue::List && v.kind != JValue::Dict)
        return true;
    if (depth >= kMaxValueDepth)
        return false;
    if (v.kind == JValue::List) {
        // Charged at each visit, so reading a variable with a flat list of 1000 numbers costs 16 +
        // 64000 units each time, and a render can afford 312 such reads.
        charge(v.list->size() * kItemCost);
        for (const JValue &x : *v.list)
            if (!withinDepth(x, depth + 1))
                return false;
    } else {
        charge(v.dict->size() * kItemCost);
        for (const auto &kv : *v.dict)
            if (!withinDepth(kv.second, depth + 1))
                return false;
    }
    return true;
}

// A single name takes the whole item, even a list. Several names need a list of exactly that
// length; looping over a dict yields only its keys, so two names fail there.
void Renderer::bind(const std::vector<std::string> &vars, const JValue &item)
{
    if (vars.size() == 1) {
        scopes.back()[vars[0]] = item;
        return;
    }
    if (item.kind != JValue::List || item.list->size() != vars.size())
        fail("cannot unpack a loop item");
    for (size_t k = 0; k < vars.size(); ++k)
        scopes.back()[vars[k]] = (*item.list)[k];
}

JValue Renderer::attr(const JValue &obj, const std::string &name)
{
    if (obj.kind == JValue::Dict) {
        auto it = obj.dict->find(name);
        return it == obj.dict->end() ? JValue() : it->second;
    }
    return {};
}

// Negative positions count from the end: with three items, -1 becomes 2, while -4 becomes -1 and
// gives a default value. Strings are indexed by byte.
JValue Renderer::index(const JValue &obj, const JValue &key)
{
    if (obj.kind == JValue::Dict && key.kind == JValue::String)
        return attr(obj, key.s);
    if ((obj.kind == JValue::List || obj.kind == JValue::String) && key.kind == JValue::Int) {
        const long long n = length(obj);
        long long k = key.i < 0 ? key.i + n : key.i;
        if (k < 0 || k >= n)
            return {};
        return obj.kind == JValue::List ? (*obj.list)[size_t(k)] : JValue::str(std::string(1, obj.s[size_t(k)]));
    }
    return {};
}

// The bounds arrive unevaluated because a null one means it was left out, and its default depends
// on the sign of the step.
JValue Renderer::slice(const JValue &obj, const Expr *a, const Expr *b, const Expr *c)
{
    const long long n = length(obj);
    const long long step = c ? asInteger(eval(*c)) : 1;
    if (step == 0)
        fail("slice step of zero");
    auto clampIdx = [&](const Expr *e, long long dflt) {
        if (!e)
            return dflt;
        long long k = asInteger(eval(*e));
        if (k < 0)
            k += n;
        // Going backwards, the range is -1 to n - 1, where -1 means just before the first item.
        // For n = 5 and step -2 without bounds, from is 4 and to is -1, which visits 4, 2 and 0.
        return std::clamp(k, step > 0 ? 0LL : -1LL, step > 0 ? n : n - 1);
    };
    const long long from = clampIdx(a, step > 0 ? 0 : n - 1), to = clampIdx(b, step > 0 ? n : -1);
    JList items;
    std::string s;
    for (long long k = from; step > 0 ? k < to : k > to; k += step) {
        if (obj.kind == JValue::List) {
            charge(kItemCost);
            items.push_back((*obj.list)[size_t(k)]);
        } else {
            s += obj.s[size_t(k)];
        }
        // The last step stops here: k + step may not fit (the differences cannot overflow).
        if (step > 0 ? to - k - step <= 0 : k - to + step <= 0)
            break;
    }
    return obj.kind == JValue::List ? JValue::makeList(std::move(items)) : JValue::str(s);
}

std::vector<JValue> Renderer::evalArgs(const Expr &e, size_t from)
{
    std::vector<JValue> v;
    for (size_t k = from; k < e.args.size(); ++k)
        v.push_back(eval(*e.args[k]));
    return v;
}

JValue Renderer::binary(const Expr &e)
{
    const std::string &op = e.name;
    // `and` and `or` return one of their operands, not a boolean, and evaluate the right side only
    // when needed: `0 or 5` gives 5.
    if (op == "and") {
        JValue a = eval(*e.args[0]);
        return truthy(a) ? eval(*e.args[1]) : a;
    }
    if (op == "or") {
        JValue a = eval(*e.args[0]);
        return truthy(a) ? a : eval(*e.args[1]);
    }
    const JValue a = eval(*e.args[0]), b = eval(*e.args[1]);
    if (op == "==")
        return JValue::boolean(equal(a, b));
    if (op == "!=")
        return JValue::boolean(!equal(a, b));
    if (op == "~") {
        const std::string x = text(a), y = text(b);
        reserve(uint64_t(x.size()) + y.size(), "joining strings");
        return JValue::str(x + y);
    }
    if (op == "in" || op == "notin") {
        bool r = false;
        if (b.kind == JValue::String) {
            const std::string x = text(a);
            // The empty string is in every string; it is handled first because occurrences needs a
            // non-empty pattern. One hit is enough, hence the limit of 1.
            r = x.empty() || !occurrences(b.s, x, 1).empty();
        } else if (b.kind == JValue::List) {
            r = std::any_of(b.list->begin(), b.list->end(), [&](const JValue &x) { return equal(a, x); });
        } else if (b.kind == JValue::Dict) {
            // Dict keys are stored as text, so the number 1 finds the key "1".
            r = b.dict->count(text(a)) != 0;
        }
        return JValue::boolean(op == "in" ? r : !r);
    }
    // Pairs that are neither two strings nor two lists fall through to the arithmetic below, where
    // asNumber rejects what is not a number.
    if (op == "+") {
        if (a.kind == JValue::String || b.kind == JValue::String) {
            if (a.kind != b.kind)
                fail("cannot add a string and another value");
            reserve(uint64_t(a.s.size()) + b.s.size(), "adding strings");
            return JValue::str(a.s + b.s);
        }
        if (a.kind == JValue::List && b.kind == JValue::List) {
            reserve((uint64_t(a.list->size()) + b.list->size()) * kItemCost, "adding lists");
            JList l = *a.list;
            l.insert(l.end(), b.list->begin(), b.list->end());
            return JValue::makeList(std::move(l));
        }
    }
    if (op == "<" || op == ">" || op == "<=" || op == ">=") {
        // Two strings compare byte by byte, so "Z" sorts before "a". A string against a number
        // fails in asNumber.
        if (a.kind == JValue::String && b.kind == JValue::String) {
            const int c = a.s.compare(b.s);
            return JValue::boolean(op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0);
        }
        const double x = asNumber(a), y = asNumber(b);
        return JValue::boolean(op == "<" ? x < y : op == ">" ? x > y : op == "<=" ? x <= y : x >= y);
    }
    if (op == "*" && a.kind == JValue::String && b.kind == JValue::Int) {
        // Each repetition is work, even of an empty string.
        const uint64_t times = b.i > 0 ? uint64_t(b.i) : 0;
        const std::string what = "repeating a string " + std::to_string(b.i) + " times";
        // This check must come first, as it bounds `times` for the product below. For "ab" * 3 it
        // asks for 3 units, then 6; a negative count gives an empty string.
        reserve(times, what);
        if (!a.s.empty())
            reserve(times * a.s.size(), what); // times <= kMaxWork: no overflow
        charge(size_t(times));
        std::string s;
        s.reserve(size_t(times) * a.s.size());
        for (uint64_t k = 0; k < times; ++k)
            s += a.s;
        return JValue::str(std::move(s));
    }
    // Booleans count as numbers but not as integers here, so True + 1 takes the floating-point
    // path.
    const bool ints = a.kind == JValue::Int && b.kind == JValue::Int;
    const double x = asNumber(a), y = asNumber(b);
    if (op == "+" || op == "-" || op == "*")
        return ints ? JValue::integer(checkedInt(op, a.i, b.i))
                    : JValue::number(op == "+" ? x + y : op == "-" ? x - y : x * y);
    if (y == 0)
        fail("division by zero");
    if (op == "/")
        return JValue::number(x / y);
    if (op == "//")
        return ints ? JValue::integer(toInteger(std::floor(x / y))) : JValue::number(std::floor(x / y));
    if (op == "%") {
        if (!ints)
            return JValue::number(std::fmod(x, y));
        // The sign of the divisor, as in Python; b = -1 would overflow in a % b.
        long long r = b.i == -1 ? 0 : a.i % b.i;
        if (r != 0 && (r < 0) != (b.i < 0))
            r += b.i;
        return JValue::integer(r);
    }
    fail("unsupported operator '" + op + "'");
}

// The flat cost is taken before the work and the size of the result after it, so code that builds
// large strings or lists has to call reserve itself beforehand.
JValue Renderer::eval(const Expr &e)
{
    charge(kEvalCost);
    JValue v = evalNode(e);
    if (v.kind == JValue::String)
        charge(v.s.size());
    else if (!withinDepth(v))
        fail("values nest more than " + std::to_string(kMaxValueDepth) + " deep");
    return v;
}

JValue Renderer::evalNode(const Expr &e)
{
    switch (e.kind) {
    case Expr::Literal: return e.value;
    case Expr::Var: return lookup(e.name);
    case Expr::Attr: return attr(eval(*e.args[0]), e.name);
    case Expr::Index: return index(eval(*e.args[0]), eval(*e.args[1]));
    case Expr::Slice: return slice(eval(*e.args[0]), e.args[1].get(), e.args[2].get(), e.args[3].get());
    case Expr::Call: return call(e);
    case Expr::Filter: return filter(e);
    case Expr::Test: return test(e);
    case Expr::Unary:
        if (e.name == "not")
            return JValue::boolean(!truthy(eval(*e.args[0])));
        else {
            const JValue v = eval(*e.args[0]);
            // Negation is 0 - v, checked, because the smallest 64-bit integer has no positive
            // counterpart.
            return v.kind == JValue::Int ? JValue::integer(checkedInt("-", 0, v.i)) : JValue::number(-asNumber(v));
        }
    case Expr::Binary: return binary(e);
    case Expr::Cond:
        if (truthy(eval(*e.args[0])))
            return eval(*e.args[1]);
        // Without an else part, a false condition gives an empty string.
        return e.args.size() > 2 ? eval(*e.args[2]) : JValue::str("");
    case Expr::ListLit: {
        JList l;
        for (const auto &a : e.args)
            l.push_back(eval(*a));
        return JValue::makeList(std::move(l));
    }
    case Expr::DictLit: {
        JDict d;
        // Keys and values alternate in `args`. Keys become text, so {1: x} is stored under "1",
        // and a repeated key keeps its last value.
        for (size_t k = 0; k + 1 < e.args.size(); k += 2)
            d[text(eval(*e.args[k]))] = eval(*e.args[k + 1]);
        return JValue::makeDict(std::move(d));
    }
    }
    return {};
}

} // namespace engine::llm::tpl

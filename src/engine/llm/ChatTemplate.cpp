#include "engine/llm/ChatTemplate.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <ctime>
#include <functional>
#include <sstream>

#include "engine/common/Error.h"

namespace engine::llm {

namespace {

[[noreturn]] void fail(const std::string &what) { throw Error("chat template: " + what); }

// Templates come from model files: what one may ask for is bounded, so that a hostile file
// fails to load or render instead of exhausting the stack, the memory or the time.
constexpr size_t kMaxTagTokens = 512;     // tokens in one {{ }} or {% %} (bounds expression depth)
constexpr int kMaxBlockDepth = 64;        // statements nested in statements
constexpr int kMaxValueDepth = 64;        // lists and dicts nested in values
constexpr size_t kMaxWork = 20'000'000;   // evaluations plus bytes and items produced, per render

// a op b on 64-bit integers; fails where the result does not fit.
long long checkedInt(const std::string &op, long long a, long long b)
{
    long long r = 0;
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
    if (!(x >= -9.2e18 && x <= 9.2e18))
        fail("number out of range");
    return (long long)x;
}

// --- expression tokens ---

struct Tok {
    enum Kind { Name, Num, Str, Op, End } kind = End;
    std::string text;
};

std::vector<Tok> lex(const std::string &src)
{
    std::vector<Tok> out;
    size_t i = 0;
    while (i < src.size()) {
        const char c = src[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_'))
                ++j;
            out.push_back({Tok::Name, src.substr(i, j - i)});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            size_t j = i;
            while (j < src.size() && (std::isdigit(static_cast<unsigned char>(src[j])) || src[j] == '.'))
                ++j;
            out.push_back({Tok::Num, src.substr(i, j - i)});
            i = j;
        } else if (c == '\'' || c == '"') {
            std::string s;
            size_t j = i + 1;
            for (; j < src.size() && src[j] != c; ++j) {
                if (src[j] == '\\' && j + 1 < src.size()) {
                    const char e = src[++j];
                    s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    s += src[j];
                }
            }
            if (j >= src.size())
                fail("unterminated string");
            out.push_back({Tok::Str, s});
            i = j + 1;
        } else {
            static const char *const two[] = {"==", "!=", "<=", ">=", "//", "**"};
            std::string op(1, c);
            for (const char *t : two)
                if (src.compare(i, 2, t) == 0)
                    op = t;
            if (std::string("()[]{}.,:|~+-*/%<>=!").find(c) == std::string::npos)
                fail(std::string("unexpected character '") + c + "'");
            out.push_back({Tok::Op, op});
            i += op.size();
        }
    }
    out.push_back({Tok::End, ""});
    return out;
}

// --- expressions ---

struct Expr {
    enum Kind { Literal, Var, Attr, Index, Slice, Call, Filter, Test, Unary, Binary, Cond, ListLit, DictLit } kind;
    JValue value;
    std::string name; // variable, attribute, filter, test, operator
    std::vector<std::unique_ptr<Expr>> args;
    std::vector<std::pair<std::string, std::unique_ptr<Expr>>> kwargs;
    bool negate = false;
    explicit Expr(Kind k) : kind(k) {}
};
using ExprP = std::unique_ptr<Expr>;

class Parser {
public:
    explicit Parser(std::vector<Tok> toks) : t(std::move(toks))
    {
        if (t.size() > kMaxTagTokens)
            fail("a tag holds more than " + std::to_string(kMaxTagTokens) + " tokens");
    }

    bool atEnd() const { return t[p].kind == Tok::End; }
    const Tok &peek(size_t k = 0) const { return t[std::min(p + k, t.size() - 1)]; }
    bool isOp(const char *op) const { return peek().kind == Tok::Op && peek().text == op; }
    bool isName(const char *n, size_t k = 0) const { return peek(k).kind == Tok::Name && peek(k).text == n; }
    void expectOp(const char *op)
    {
        if (!isOp(op))
            fail(std::string("expected '") + op + "' near '" + peek().text + "'");
        ++p;
    }
    std::string name()
    {
        if (peek().kind != Tok::Name)
            fail("expected a name near '" + peek().text + "'");
        return t[p++].text;
    }
    void expectName(const char *n)
    {
        if (!isName(n))
            fail(std::string("expected '") + n + "'");
        ++p;
    }

    ExprP expr()
    {
        ExprP e = orExpr();
        if (isName("if")) {
            ++p;
            auto c = std::make_unique<Expr>(Expr::Cond);
            c->args.push_back(orExpr()); // condition
            c->args.push_back(std::move(e));
            if (isName("else")) {
                ++p;
                c->args.push_back(expr());
            }
            return c;
        }
        return e;
    }

private:
    ExprP binary(std::string op, ExprP a, ExprP b)
    {
        auto e = std::make_unique<Expr>(Expr::Binary);
        e->name = std::move(op);
        e->args.push_back(std::move(a));
        e->args.push_back(std::move(b));
        return e;
    }
    ExprP orExpr()
    {
        ExprP e = andExpr();
        while (isName("or")) {
            ++p;
            e = binary("or", std::move(e), andExpr());
        }
        return e;
    }
    ExprP andExpr()
    {
        ExprP e = notExpr();
        while (isName("and")) {
            ++p;
            e = binary("and", std::move(e), notExpr());
        }
        return e;
    }
    ExprP notExpr()
    {
        if (isName("not")) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::Unary);
            e->name = "not";
            e->args.push_back(notExpr());
            return e;
        }
        return compare();
    }
    ExprP compare()
    {
        ExprP e = concat();
        for (;;) {
            if (peek().kind == Tok::Op && (peek().text == "==" || peek().text == "!=" || peek().text == "<" ||
                                           peek().text == ">" || peek().text == "<=" || peek().text == ">=")) {
                std::string op = t[p++].text;
                e = binary(op, std::move(e), concat());
            } else if (isName("in")) {
                ++p;
                e = binary("in", std::move(e), concat());
            } else if (isName("not") && isName("in", 1)) {
                p += 2;
                e = binary("notin", std::move(e), concat());
            } else if (isName("is")) {
                ++p;
                auto x = std::make_unique<Expr>(Expr::Test);
                if (isName("not")) {
                    ++p;
                    x->negate = true;
                }
                x->name = name();
                x->args.push_back(std::move(e));
                if (peek().kind == Tok::Str || peek().kind == Tok::Num || (isOp("(")))
                    x->args.push_back(isOp("(") ? (++p, parenEnd(expr())) : primary());
                e = std::move(x);
            } else {
                return e;
            }
        }
    }
    ExprP parenEnd(ExprP e)
    {
        expectOp(")");
        return e;
    }
    ExprP concat()
    {
        ExprP e = additive();
        while (isOp("~")) {
            ++p;
            e = binary("~", std::move(e), additive());
        }
        return e;
    }
    ExprP additive()
    {
        ExprP e = multiplicative();
        while (isOp("+") || isOp("-")) {
            std::string op = t[p++].text;
            e = binary(op, std::move(e), multiplicative());
        }
        return e;
    }
    ExprP multiplicative()
    {
        ExprP e = unary();
        while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
            std::string op = t[p++].text;
            e = binary(op, std::move(e), unary());
        }
        return e;
    }
    ExprP unary()
    {
        if (isOp("-")) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::Unary);
            e->name = "-";
            e->args.push_back(unary());
            return e;
        }
        return postfix(primary());
    }
    void callArgs(Expr &e)
    {
        expectOp("(");
        while (!isOp(")")) {
            if (peek().kind == Tok::Name && peek(1).kind == Tok::Op && peek(1).text == "=") {
                std::string k = name();
                ++p;
                e.kwargs.emplace_back(k, expr());
            } else {
                e.args.push_back(expr());
            }
            if (!isOp(")"))
                expectOp(",");
        }
        ++p;
    }
    ExprP postfix(ExprP e)
    {
        for (;;) {
            if (isOp(".")) {
                ++p;
                auto a = std::make_unique<Expr>(Expr::Attr);
                a->name = name();
                a->args.push_back(std::move(e));
                e = std::move(a);
            } else if (isOp("[")) {
                ++p;
                ExprP first, second, step;
                bool slice = false;
                if (!isOp(":"))
                    first = expr();
                if (isOp(":")) {
                    slice = true;
                    ++p;
                    if (!isOp("]") && !isOp(":"))
                        second = expr();
                    if (isOp(":")) {
                        ++p;
                        if (!isOp("]"))
                            step = expr();
                    }
                }
                expectOp("]");
                auto x = std::make_unique<Expr>(slice ? Expr::Slice : Expr::Index);
                x->args.push_back(std::move(e));
                x->args.push_back(std::move(first));
                if (slice) {
                    x->args.push_back(std::move(second));
                    x->args.push_back(std::move(step));
                }
                e = std::move(x);
            } else if (isOp("(")) {
                auto c = std::make_unique<Expr>(Expr::Call);
                c->args.push_back(std::move(e));
                callArgs(*c);
                e = std::move(c);
            } else if (isOp("|")) {
                ++p;
                auto f = std::make_unique<Expr>(Expr::Filter);
                f->name = name();
                f->args.push_back(std::move(e));
                if (isOp("("))
                    callArgs(*f);
                e = std::move(f);
            } else {
                return e;
            }
        }
    }
    ExprP primary()
    {
        const Tok &k = peek();
        if (k.kind == Tok::Str) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::Literal);
            e->value = JValue::str(k.text);
            while (peek().kind == Tok::Str) // adjacent literals join
                e->value.s += t[p++].text;
            return e;
        }
        if (k.kind == Tok::Num) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::Literal);
            try {
                e->value = k.text.find('.') != std::string::npos ? JValue::number(std::stod(k.text))
                                                                 : JValue::integer(std::stoll(k.text));
            } catch (const std::exception &) {
                fail("number out of range: " + k.text);
            }
            return e;
        }
        if (k.kind == Tok::Name) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::Literal);
            if (k.text == "true" || k.text == "True")
                e->value = JValue::boolean(true);
            else if (k.text == "false" || k.text == "False")
                e->value = JValue::boolean(false);
            else if (k.text == "none" || k.text == "None")
                e->value = JValue::none();
            else {
                e->kind = Expr::Var;
                e->name = k.text;
            }
            return e;
        }
        if (isOp("(")) {
            ++p;
            ExprP e = expr();
            expectOp(")");
            return e;
        }
        if (isOp("[")) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::ListLit);
            while (!isOp("]")) {
                e->args.push_back(expr());
                if (!isOp("]"))
                    expectOp(",");
            }
            ++p;
            return e;
        }
        if (isOp("{")) {
            ++p;
            auto e = std::make_unique<Expr>(Expr::DictLit);
            while (!isOp("}")) {
                e->args.push_back(expr());
                expectOp(":");
                e->args.push_back(expr());
                if (!isOp("}"))
                    expectOp(",");
            }
            ++p;
            return e;
        }
        fail("unexpected '" + k.text + "'");
    }

    std::vector<Tok> t;
    size_t p = 0;
};

// --- values ---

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

std::string toJson(const JValue &v);

std::string toText(const JValue &v)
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
    default: return toJson(v);
    }
}

std::string jsonString(const std::string &s)
{
    std::string o = "\"";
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

std::string toJson(const JValue &v)
{
    switch (v.kind) {
    case JValue::Undefined: case JValue::None: return "null";
    case JValue::Bool: return v.b ? "true" : "false";
    case JValue::String: return jsonString(v.s);
    case JValue::List: {
        std::string o = "[";
        for (size_t k = 0; k < v.list->size(); ++k)
            o += (k ? ", " : "") + toJson((*v.list)[k]);
        return o + "]";
    }
    case JValue::Dict: {
        std::string o = "{";
        bool first = true;
        for (const auto &[key, val] : *v.dict) {
            o += (first ? "" : ", ") + jsonString(key) + ": " + toJson(val);
            first = false;
        }
        return o + "}";
    }
    default: return toText(v);
    }
}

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

std::string trimmed(const std::string &s, const std::string &chars = " \t\n\r\f\v")
{
    const size_t b = s.find_first_not_of(chars);
    if (b == std::string::npos)
        return "";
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

} // namespace

// --- statements ---

struct ChatTemplate::Node {
    enum Kind { Text, Output, If, For, Set } kind;
    std::string text;
    ExprP expr;                                                    // output, set value, for iterable
    std::vector<std::pair<ExprP, std::vector<std::unique_ptr<Node>>>> branches; // if
    std::vector<std::unique_ptr<Node>> body, elseBody;              // for
    std::vector<std::string> vars;                                  // for targets; set: name or ns.attr
    ExprP filter;                                                   // for ... if cond
    explicit Node(Kind k) : kind(k) {}
};

namespace {

using NodeP = std::unique_ptr<ChatTemplate::Node>;
using Node = ChatTemplate::Node;

struct Segment {
    enum Kind { Text, Output, Stmt } kind;
    std::string text;
};

std::vector<Segment> segment(const std::string &src)
{
    std::vector<Segment> out;
    size_t i = 0;
    bool stripNext = false, trimNewline = false;
    while (i <= src.size()) {
        size_t open = src.find('{', i);
        while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
               src[open + 1] != '#')
            open = src.find('{', open + 1);
        if (open != std::string::npos && open + 1 >= src.size())
            open = std::string::npos;
        std::string text = src.substr(i, open == std::string::npos ? std::string::npos : open - i);
        if (stripNext)
            text.erase(0, text.find_first_not_of(" \t\n\r"));
        else if (trimNewline && !text.empty() && text[0] == '\n')
            text.erase(0, 1);
        stripNext = trimNewline = false;
        if (open == std::string::npos) {
            out.push_back({Segment::Text, text});
            break;
        }
        const char type = src[open + 1];
        const bool leftStrip = open + 2 < src.size() && src[open + 2] == '-';
        const std::string close = type == '{' ? "}}" : type == '%' ? "%}" : "#}";
        const size_t end = src.find(close, open + 2);
        if (end == std::string::npos)
            fail("unclosed tag");
        const bool rightStrip = end > open + 2 && src[end - 1] == '-';
        if (leftStrip) {
            const size_t last = text.find_last_not_of(" \t\n\r");
            text.erase(last == std::string::npos ? 0 : last + 1);
        } else if (type != '{') { // lstrip_blocks
            const size_t nl = text.find_last_of('\n');
            const size_t from = nl == std::string::npos ? 0 : nl + 1;
            if (text.find_first_not_of(" \t", from) == std::string::npos && (nl != std::string::npos || i == 0))
                text.erase(from);
        }
        out.push_back({Segment::Text, text});
        std::string inner = src.substr(open + 2 + (leftStrip ? 1 : 0),
                                       end - (rightStrip ? 1 : 0) - (open + 2 + (leftStrip ? 1 : 0)));
        if (type == '{')
            out.push_back({Segment::Output, inner});
        else if (type == '%')
            out.push_back({Segment::Stmt, inner});
        stripNext = rightStrip;
        trimNewline = type != '{'; // trim_blocks
        i = end + 2;
    }
    return out;
}

class Builder {
public:
    explicit Builder(std::vector<Segment> s) : segs(std::move(s)) {}

    // Parses nodes until a statement whose first word is in `stops`; returns that word.
    std::string block(std::vector<NodeP> &out, const std::vector<std::string> &stops, Parser **stopParser)
    {
        if (++depth > kMaxBlockDepth)
            fail("statements nest more than " + std::to_string(kMaxBlockDepth) + " deep");
        struct Leave {
            int &d;
            ~Leave() { --d; }
        } leave{depth};
        while (pos < segs.size()) {
            Segment &s = segs[pos++];
            if (s.kind == Segment::Text) {
                if (!s.text.empty()) {
                    auto n = std::make_unique<Node>(Node::Text);
                    n->text = s.text;
                    out.push_back(std::move(n));
                }
                continue;
            }
            if (s.kind == Segment::Output) {
                Parser p(lex(s.text));
                auto n = std::make_unique<Node>(Node::Output);
                n->expr = p.expr();
                if (!p.atEnd())
                    fail("unexpected '" + p.peek().text + "' in an expression");
                out.push_back(std::move(n));
                continue;
            }
            parsers.push_back(std::make_unique<Parser>(lex(s.text)));
            Parser &p = *parsers.back();
            const std::string word = p.name();
            if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
                *stopParser = &p;
                return word;
            }
            if (word == "if") {
                auto n = std::make_unique<Node>(Node::If);
                ExprP cond = p.expr();
                for (;;) {
                    std::vector<NodeP> body;
                    Parser *sp = nullptr;
                    const std::string w = block(body, {"elif", "else", "endif"}, &sp);
                    n->branches.emplace_back(std::move(cond), std::move(body));
                    if (w == "elif") {
                        cond = sp->expr();
                    } else if (w == "else") {
                        std::vector<NodeP> elseBody;
                        block(elseBody, {"endif"}, &sp);
                        n->branches.emplace_back(nullptr, std::move(elseBody));
                        break;
                    } else if (w == "endif") {
                        break;
                    } else {
                        fail("'if' without 'endif'");
                    }
                }
                out.push_back(std::move(n));
            } else if (word == "for") {
                auto n = std::make_unique<Node>(Node::For);
                n->vars.push_back(p.name());
                while (p.isOp(",")) {
                    p.expectOp(",");
                    n->vars.push_back(p.name());
                }
                p.expectName("in");
                n->expr = p.expr();
                if (p.isName("if")) { // the condition was taken by the conditional expression
                    p.expectName("if");
                    n->filter = p.expr();
                } else if (n->expr->kind == Expr::Cond && n->expr->args.size() == 2) {
                    n->filter = std::move(n->expr->args[0]);
                    n->expr = std::move(n->expr->args[1]);
                }
                Parser *sp = nullptr;
                std::string w = block(n->body, {"else", "endfor"}, &sp);
                if (w == "else")
                    w = block(n->elseBody, {"endfor"}, &sp);
                if (w != "endfor")
                    fail("'for' without 'endfor'");
                out.push_back(std::move(n));
            } else if (word == "set") {
                auto n = std::make_unique<Node>(Node::Set);
                std::string target = p.name();
                if (p.isOp(".")) {
                    p.expectOp(".");
                    target += "." + p.name();
                }
                n->vars.push_back(target);
                p.expectOp("=");
                n->expr = p.expr();
                out.push_back(std::move(n));
            } else if (word == "generation" || word == "endgeneration") {
                // markers for training masks: no output of their own
            } else {
                fail("unsupported statement '" + word + "'");
            }
        }
        if (!stops.empty())
            fail("missing '" + stops.back() + "'");
        return {};
    }

    std::vector<Segment> segs;
    size_t pos = 0;
    int depth = 0;
    std::vector<std::unique_ptr<Parser>> parsers;
};

class Renderer {
public:
    explicit Renderer(const JDict &globals) { scopes.push_back(globals); }

    std::string out;
    std::vector<JDict> scopes;

    JValue lookup(const std::string &n) const
    {
        for (auto it = scopes.rbegin(); it != scopes.rend(); ++it) {
            auto f = it->find(n);
            if (f != it->end())
                return f->second;
        }
        return {};
    }

    void run(const std::vector<NodeP> &nodes)
    {
        for (const auto &n : nodes)
            exec(*n);
    }

    void exec(const Node &n)
    {
        switch (n.kind) {
        case Node::Text:
            charge(n.text.size());
            out += n.text;
            break;
        case Node::Output: {
            const std::string text = toText(eval(*n.expr));
            charge(text.size());
            out += text;
            break;
        }
        case Node::If:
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
                scopes.back()[target] = v;
            } else {
                JValue ns = lookup(target.substr(0, dot));
                if (ns.kind != JValue::Dict)
                    fail("'" + target.substr(0, dot) + "' is not a namespace");
                (*ns.dict)[target.substr(dot + 1)] = v;
                // A namespace stored in itself would be a cycle: never freed, endless to print.
                if (!withinDepth(ns)) {
                    ns.dict->erase(target.substr(dot + 1));
                    fail("'" + target + "' nests values more than " + std::to_string(kMaxValueDepth) + " deep");
                }
            }
            break;
        }
        case Node::For: {
            JValue seq = eval(*n.expr);
            std::vector<JValue> items;
            if (seq.kind == JValue::List)
                items = *seq.list;
            else if (seq.kind == JValue::Dict)
                for (const auto &kv : *seq.dict)
                    items.push_back(JValue::str(kv.first));
            else if (seq.kind == JValue::String)
                for (char c : seq.s)
                    items.push_back(JValue::str(std::string(1, c)));
            else if (seq.kind != JValue::Undefined && seq.kind != JValue::None)
                fail("cannot loop over this value");
            scopes.emplace_back();
            std::vector<JValue> kept;
            for (const JValue &item : items) {
                bind(n.vars, item);
                if (!n.filter || truthy(eval(*n.filter)))
                    kept.push_back(item);
            }
            for (size_t k = 0; k < kept.size(); ++k) {
                bind(n.vars, kept[k]);
                const long long len = (long long)kept.size(), idx = (long long)k;
                scopes.back()["loop"] = JValue::makeDict({{"index", JValue::integer(idx + 1)},
                                                          {"index0", JValue::integer(idx)},
                                                          {"revindex", JValue::integer(len - idx)},
                                                          {"revindex0", JValue::integer(len - idx - 1)},
                                                          {"first", JValue::boolean(k == 0)},
                                                          {"last", JValue::boolean(k + 1 == kept.size())},
                                                          {"length", JValue::integer(len)}});
                run(n.body);
            }
            scopes.pop_back();
            if (kept.empty())
                run(n.elseBody);
            break;
        }
        }
    }

    size_t work = 0;

    void charge(size_t n)
    {
        work += n;
        if (work > kMaxWork)
            fail("rendering takes too much work");
    }

    // Charges the value's items and fails when it nests too deeply (or holds itself).
    bool withinDepth(const JValue &v, int depth = 0)
    {
        if (v.kind != JValue::List && v.kind != JValue::Dict)
            return true;
        if (depth >= kMaxValueDepth)
            return false;
        if (v.kind == JValue::List) {
            charge(v.list->size());
            for (const JValue &x : *v.list)
                if (!withinDepth(x, depth + 1))
                    return false;
        } else {
            charge(v.dict->size());
            for (const auto &kv : *v.dict)
                if (!withinDepth(kv.second, depth + 1))
                    return false;
        }
        return true;
    }

    void bind(const std::vector<std::string> &vars, const JValue &item)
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

    JValue attr(const JValue &obj, const std::string &name)
    {
        if (obj.kind == JValue::Dict) {
            auto it = obj.dict->find(name);
            return it == obj.dict->end() ? JValue() : it->second;
        }
        return {};
    }

    JValue index(const JValue &obj, const JValue &key)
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

    JValue slice(const JValue &obj, const Expr *a, const Expr *b, const Expr *c)
    {
        const long long n = length(obj);
        const long long step = c ? (long long)asNumber(eval(*c)) : 1;
        if (step == 0)
            fail("slice step of zero");
        auto clampIdx = [&](const Expr *e, long long dflt) {
            if (!e)
                return dflt;
            long long k = (long long)asNumber(eval(*e));
            if (k < 0)
                k += n;
            return std::clamp(k, step > 0 ? 0LL : -1LL, step > 0 ? n : n - 1);
        };
        const long long from = clampIdx(a, step > 0 ? 0 : n - 1), to = clampIdx(b, step > 0 ? n : -1);
        JList items;
        std::string s;
        for (long long k = from; step > 0 ? k < to : k > to; k += step) {
            if (obj.kind == JValue::List)
                items.push_back((*obj.list)[size_t(k)]);
            else
                s += obj.s[size_t(k)];
        }
        return obj.kind == JValue::List ? JValue::makeList(std::move(items)) : JValue::str(s);
    }

    std::vector<JValue> evalArgs(const Expr &e, size_t from)
    {
        std::vector<JValue> v;
        for (size_t k = from; k < e.args.size(); ++k)
            v.push_back(eval(*e.args[k]));
        return v;
    }

    JValue method(const JValue &obj, const std::string &m, const std::vector<JValue> &a)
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

    static JValue replaceAll(std::string s, const std::string &from, const std::string &to)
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

    JValue call(const Expr &e)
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

    JValue filter(const Expr &e)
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

    JValue test(const Expr &e)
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

    JValue binary(const Expr &e)
    {
        const std::string &op = e.name;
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
        if (op == "~")
            return JValue::str(toText(a) + toText(b));
        if (op == "in" || op == "notin") {
            bool r = false;
            if (b.kind == JValue::String)
                r = b.s.find(toText(a)) != std::string::npos;
            else if (b.kind == JValue::List)
                r = std::any_of(b.list->begin(), b.list->end(), [&](const JValue &x) { return equal(a, x); });
            else if (b.kind == JValue::Dict)
                r = b.dict->count(toText(a)) != 0;
            return JValue::boolean(op == "in" ? r : !r);
        }
        if (op == "+") {
            if (a.kind == JValue::String || b.kind == JValue::String) {
                if (a.kind != b.kind)
                    fail("cannot add a string and another value");
                return JValue::str(a.s + b.s);
            }
            if (a.kind == JValue::List && b.kind == JValue::List) {
                JList l = *a.list;
                l.insert(l.end(), b.list->begin(), b.list->end());
                return JValue::makeList(std::move(l));
            }
        }
        if (op == "<" || op == ">" || op == "<=" || op == ">=") {
            if (a.kind == JValue::String && b.kind == JValue::String) {
                const int c = a.s.compare(b.s);
                return JValue::boolean(op == "<" ? c < 0 : op == ">" ? c > 0 : op == "<=" ? c <= 0 : c >= 0);
            }
            const double x = asNumber(a), y = asNumber(b);
            return JValue::boolean(op == "<" ? x < y : op == ">" ? x > y : op == "<=" ? x <= y : x >= y);
        }
        if (op == "*" && a.kind == JValue::String && b.kind == JValue::Int) {
            std::string s;
            for (long long k = 0; k < b.i && s.size() < 1000000; ++k)
                s += a.s;
            return JValue::str(s);
        }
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

    // Every evaluation is charged, with the bytes or items of what it produced.
    JValue eval(const Expr &e)
    {
        charge(1);
        JValue v = evalNode(e);
        if (v.kind == JValue::String)
            charge(v.s.size());
        else if (!withinDepth(v))
            fail("values nest more than " + std::to_string(kMaxValueDepth) + " deep");
        return v;
    }

    JValue evalNode(const Expr &e)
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
                return v.kind == JValue::Int ? JValue::integer(checkedInt("-", 0, v.i)) : JValue::number(-asNumber(v));
            }
        case Expr::Binary: return binary(e);
        case Expr::Cond:
            if (truthy(eval(*e.args[0])))
                return eval(*e.args[1]);
            return e.args.size() > 2 ? eval(*e.args[2]) : JValue::str("");
        case Expr::ListLit: {
            JList l;
            for (const auto &a : e.args)
                l.push_back(eval(*a));
            return JValue::makeList(std::move(l));
        }
        case Expr::DictLit: {
            JDict d;
            for (size_t k = 0; k + 1 < e.args.size(); k += 2)
                d[toText(eval(*e.args[k]))] = eval(*e.args[k + 1]);
            return JValue::makeDict(std::move(d));
        }
        }
        return {};
    }
};

} // namespace

ChatTemplate::ChatTemplate(const std::string &source)
{
    Builder b(segment(source));
    Parser *unused = nullptr;
    b.block(m_body, {}, &unused);
}

ChatTemplate::~ChatTemplate() = default;

std::string ChatTemplate::render(const JDict &context) const
{
    Renderer r(context);
    r.run(m_body);
    return r.out;
}

JDict chatContext(const std::string &userMessage, const std::string &bosToken, const std::string &eosToken)
{
    JDict message{{"role", JValue::str("user")}, {"content", JValue::str(userMessage)}};
    return JDict{{"messages", JValue::makeList({JValue::makeDict(std::move(message))})},
                 {"add_generation_prompt", JValue::boolean(true)},
                 {"bos_token", JValue::str(bosToken)},
                 {"eos_token", JValue::str(eosToken)}};
}

} // namespace engine::llm

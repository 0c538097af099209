/*
 * Recursive descent parser for the expressions in a tag, with one method per precedence level.
 * expr() takes the conditional, then come or, and, not, comparisons, "~", sums, products and unary
 * minus, down to primary() and the suffixes of postfix(). Each level calls the next tighter one
 * for its operands and moves the shared cursor p past exactly what it used. The result is an owned
 * tree in which the position of a child in args gives its role, so whoever reads the tree depends
 * on the order set here.
 */
#include "engine/llm/TemplateParser.h"

namespace engine::llm::tpl {

void Parser::expectOp(const char *op)
{
    if (!isOp(op))
        fail(std::string("expected '") + op + "' near '" + peek().text + "'");
    ++p;
}

// Keywords are ordinary Name tokens, so this accepts any word.
std::string Parser::name()
{
    if (peek().kind != Tok::Name)
        fail("expected a name near '" + peek().text + "'");
    return t[p++].text;
}

void Parser::expectName(const char *n)
{
    if (!isName(n))
        fail(std::string("expected '") + n + "'");
    ++p;
}

// Counts one more level of the depth shared by the whole parser. It is taken in expr(), notExpr()
// and unary(), the places where the grammar calls itself, and bounds the call stack for input such
// as a long run of "(", "not" or "-".
Parser::Nest::Nest(int &depth) : d(depth)
{
    if (++d > kMaxExprDepth)
        fail("an expression nests more than " + std::to_string(kMaxExprDepth) + " deep");
}

ExprP Parser::expr()
{
    const Nest nest(depth);
    ExprP e = orExpr();
    if (isName("if")) {
        ++p;
        // The condition goes first: "a if c else b" gives args c, a, b. Without an else there are
        // just two, and the builder uses that count to recognise the filter of a for loop.
        auto c = std::make_unique<Expr>(Expr::Cond);
        c->args.push_back(orExpr()); // condition
        c->args.push_back(std::move(e));
        if (isName("else")) {
            ++p;
            // Parsing the else part with expr() lets conditionals chain to the right: in "a if c
            // else b if d else e" the second one is the third argument of the first.
            c->args.push_back(expr());
        }
        return c;
    }
    return e;
}

ExprP Parser::binary(std::string op, ExprP a, ExprP b)
{
    auto e = std::make_unique<Expr>(Expr::Binary);
    e->name = std::move(op);
    e->args.push_back(std::move(a));
    e->args.push_back(std::move(b));
    return e;
}

// The loop groups to the left: "a or b or c" becomes (a or b) or c. The other loops over binary
// operators do the same.
ExprP Parser::orExpr()
{
    ExprP e = andExpr();
    while (isName("or")) {
        ++p;
        e = binary("or", std::move(e), andExpr());
    }
    return e;
}

ExprP Parser::andExpr()
{
    ExprP e = notExpr();
    while (isName("and")) {
        ++p;
        e = binary("and", std::move(e), notExpr());
    }
    return e;
}

ExprP Parser::notExpr()
{
    // "not" binds looser than comparisons, so "not a == b" negates the whole comparison.
    if (isName("not")) {
        const Nest nest(depth);
        ++p;
        auto e = std::make_unique<Expr>(Expr::Unary);
        e->name = "not";
        e->args.push_back(notExpr());
        return e;
    }
    return compare();
}

ExprP Parser::compare()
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
            // Both words are looked at before either is taken; a "not" without "in" ends the
            // comparison.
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
            // An argument without parentheses must be a string or a number. A name is not taken,
            // as "x is defined and y" would otherwise read "and" as the argument.
            if (peek().kind == Tok::Str || peek().kind == Tok::Num || (isOp("(")))
                x->args.push_back(isOp("(") ? (++p, parenEnd(expr())) : primary());
            e = std::move(x);
        } else {
            return e;
        }
    }
}

// Checks the closing parenthesis after its argument has been parsed, which lets compare() read a
// bracketed argument within one expression.
ExprP Parser::parenEnd(ExprP e)
{
    expectOp(")");
    return e;
}

// "~" binds looser than "+": "a ~ b + c" joins a with the sum.
ExprP Parser::concat()
{
    ExprP e = additive();
    while (isOp("~")) {
        ++p;
        e = binary("~", std::move(e), additive());
    }
    return e;
}

// Grouping to the left matters here: 7 - 2 - 1 is (7 - 2) - 1 = 4.
ExprP Parser::additive()
{
    ExprP e = multiplicative();
    while (isOp("+") || isOp("-")) {
        std::string op = t[p++].text;
        e = binary(op, std::move(e), multiplicative());
    }
    return e;
}

ExprP Parser::multiplicative()
{
    ExprP e = unary();
    while (isOp("*") || isOp("/") || isOp("//") || isOp("%")) {
        std::string op = t[p++].text;
        e = binary(op, std::move(e), unary());
    }
    return e;
}

ExprP Parser::unary()
{
    if (isOp("-")) {
        const Nest nest(depth);
        ++p;
        auto e = std::make_unique<Expr>(Expr::Unary);
        e->name = "-";
        e->args.push_back(unary());
        return e;
    }
    // Suffixes are read before the minus applies, so "-x.y" negates x.y and "-x|f" negates the
    // filter's result.
    return postfix(primary());
}

// Appends to args, where the caller has already put the callee or the filtered value, so
// positional arguments start at index 1. A trailing comma is accepted.
void Parser::callArgs(Expr &e)
{
    expectOp("(");
    while (!isOp(")")) {
        // A name followed by "=" is a keyword argument. "==" is a token of its own, so f(a == b)
        // stays positional.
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

// Each suffix wraps what was read so far, from left to right: "a.b[0]|f" is a filter over an index
// over an attribute. Filters bind tighter than operators, so "a + b|f" filters b alone.
ExprP Parser::postfix(ExprP e)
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
            // Bounds left out stay null and keep their place: "x[:3]" gives args x, null, 3, null.
            // Readers of a Slice must test for null.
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
            // The callee must be in place before callArgs() appends the arguments.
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

ExprP Parser::primary()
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
        // A dot decides between a float and an integer: "3.0" and "3" give different kinds. The
        // library's range exceptions are turned into the parser's own error.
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
        // Starts as a literal and turns into a variable unless the word is one of the constants,
        // each accepted in lower case and capitalised.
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
        // Parentheses leave no node of their own; the shape of the tree holds the grouping.
        ExprP e = expr();
        expectOp(")");
        return e;
    }
    if (isOp("[")) {
        ++p;
        auto e = std::make_unique<Expr>(Expr::ListLit);
        // A comma may follow the last element, and "[]" gives a node without children.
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
        // Keys and values alternate in args: {'a': 1, 'b': 2} gives four children. Keys can be any
        // expression.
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

} // namespace engine::llm::tpl

/*
 * Holds the tokens of one tag and reads them through a cursor, `p`, on behalf of the expression
 * grammar. The lookahead helpers only inspect tokens, and constructing a Parser fails on an
 * oversized tag before any of it is parsed.
 */
#pragma once
// Expressions of one tag, by recursive descent in the usual precedence order.
#include <algorithm>

#include "engine/llm/TemplateSyntax.h"

namespace engine::llm::tpl {

class Parser {
public:
    explicit Parser(std::vector<Tok> toks) : t(std::move(toks))
    {
        if (t.size() > kMaxTagTokens)
            fail("a tag holds more than " + std::to_string(kMaxTagTokens) + " tokens");
    }

    bool atEnd() const { return t[p].kind == Tok::End; }
    // Clamps to the last token, so looking ahead past the end is harmless; the token list must not
    // be empty.
    const Tok &peek(size_t k = 0) const { return t[std::min(p + k, t.size() - 1)]; }
    bool isOp(const char *op) const { return peek().kind == Tok::Op && peek().text == op; }
    bool isName(const char *n, size_t k = 0) const { return peek(k).kind == Tok::Name && peek(k).text == n; }
    void expectOp(const char *op);
    std::string name();
    void expectName(const char *n);

    ExprP expr();

private:
    ExprP binary(std::string op, ExprP a, ExprP b);
    ExprP orExpr();
    ExprP andExpr();
    ExprP notExpr();
    ExprP compare();
    ExprP parenEnd(ExprP e);
    ExprP concat();
    ExprP additive();
    ExprP multiplicative();
    ExprP unary();
    void callArgs(Expr &e);
    ExprP postfix(ExprP e);
    ExprP primary();

    // Counts the recursion of the descent, which brackets and prefix operators deepen.
    struct Nest {
        explicit Nest(int &depth);
        ~Nest() { --d; }
        // A reference to the parser's own counter, so leaving a scope restores it, also when fail
        // throws.
        int &d;
    };

    std::vector<Tok> t;
    size_t p = 0;
    int depth = 0;
};

} // namespace engine::llm::tpl

/*
 * Turns template source into a tree of nodes. segment() cuts the source into pieces, and one
 * Builder walks them with a single cursor that every recursion level shares. block() appends nodes
 * until it meets a statement word its caller is waiting for, then hands back that word and the
 * parser standing just after it, so the caller can read the rest of the same tag. The bodies of if
 * and for come from further calls of block(). Expressions inside a tag are left to a Parser over
 * that tag's tokens.
 */
#include "engine/llm/TemplateBuilder.h"

#include <algorithm>

#include "engine/llm/TemplateLexer.h"
#include "engine/llm/TemplateParser.h"

namespace engine::llm::tpl {

namespace {

class Builder {
public:
    explicit Builder(std::vector<Segment> s) : segs(std::move(s)) {}

    // Parses nodes until a statement whose first word is in `stops`; returns that word.
    std::string block(std::vector<NodeP> &out, const std::vector<std::string> &stops, Parser **stopParser)
    {
        if (++depth > kMaxBlockDepth)
            fail("statements nest more than " + std::to_string(kMaxBlockDepth) + " deep");
        // Takes the level back on each way out after this point: a stop word, the end of the
        // segments or an exception.
        struct Leave {
            int &d;
            ~Leave() { --d; }
        } leave{depth};
        while (pos < segs.size()) {
            Segment &s = segs[pos++];
            if (s.kind == Segment::Text) {
                // segment() yields a text piece before each tag even when nothing is there, as
                // between two adjacent tags; those give no node.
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
                // The expression must use up the whole tag: {{ a b }} stops at b.
                if (!p.atEnd())
                    fail("unexpected '" + p.peek().text + "' in an expression");
                out.push_back(std::move(n));
                continue;
            }
            // The parser has to outlive this call, because a stop word passes a raw pointer to it
            // to the caller. Holding it by unique_ptr keeps its address fixed while nested blocks
            // make the vector grow.
            parsers.push_back(std::make_unique<Parser>(lex(s.text)));
            Parser &p = *parsers.back();
            const std::string word = p.name();
            // Stop words are tried first, so an else or endif closes the innermost block waiting
            // for it. Where no block waits for it, it falls through to the unsupported statements.
            if (std::find(stops.begin(), stops.end(), word) != stops.end()) {
                *stopParser = &p;
                return word;
            }
            if (word == "if") {
                auto n = std::make_unique<Node>(Node::If);
                ExprP cond = p.expr();
                // Each pass pairs the pending condition with the body after it. For if a, elif b,
                // else, the branches end up as (a, body), (b, body), (null, body), in the order
                // they are to be tried.
                for (;;) {
                    std::vector<NodeP> body;
                    Parser *sp = nullptr;
                    const std::string w = block(body, {"elif", "else", "endif"}, &sp);
                    n->branches.emplace_back(std::move(cond), std::move(body));
                    if (w == "elif") {
                        // sp is the parser of the elif tag, already past that word, so this reads
                        // the condition from there and not from the if tag.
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
                    // "x in items if c" reaches here as a Cond with two arguments, c and items;
                    // one with an else has three and stays the iterable. The filter must be moved
                    // out first, since assigning n->expr destroys the Cond that holds both.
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
                // An attribute target is stored as one dotted string: "set ns.x = 1" gives "ns.x".
                // A second dot fails at the expected "=".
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
        // Running out of segments is normal only for the outermost call, which has no stop words.
        // Stop lists end with the closing word, so an open if reports a missing 'endif'.
        if (!stops.empty())
            fail("missing '" + stops.back() + "'");
        return {};
    }

    std::vector<Segment> segs;
    size_t pos = 0;
    int depth = 0;
    std::vector<std::unique_ptr<Parser>> parsers;
};

} // namespace

// With no stop words the outermost block reads to the end of the source and never sets the parser
// pointer.
std::vector<NodeP> build(const std::string &source)
{
    std::vector<NodeP> body;
    Builder b(segment(source));
    Parser *unused = nullptr;
    b.block(body, {}, &unused);
    return body;
}

} // namespace engine::llm::tpl

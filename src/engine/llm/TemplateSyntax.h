#pragma once
// What the template parts share: the bounds on what a template may ask for, the tokens of a tag,
// the expression tree and the statement nodes.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine/common/Error.h"
#include "engine/llm/ChatTemplate.h"

namespace engine::llm {

namespace tpl {

[[noreturn]] inline void fail(const std::string &what) { throw Error("chat template: " + what); }

// Templates come from model files: what one may ask for is bounded, so that a hostile file
// fails to load or render instead of exhausting the stack, the memory or the time.
constexpr size_t kMaxTagTokens = 512;     // tokens in one {{ }} or {% %} (bounds expression depth)
constexpr int kMaxBlockDepth = 64;        // statements nested in statements
constexpr int kMaxValueDepth = 64;        // lists and dicts nested in values
constexpr size_t kMaxWork = 20'000'000;   // evaluations plus bytes and items produced, per render

struct Tok {
    enum Kind { Name, Num, Str, Op, End } kind = End;
    std::string text;
};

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

} // namespace tpl

struct ChatTemplate::Node {
    enum Kind { Text, Output, If, For, Set } kind;
    std::string text;
    tpl::ExprP expr;                                                // output, set value, for iterable
    std::vector<std::pair<tpl::ExprP, std::vector<std::unique_ptr<Node>>>> branches; // if
    std::vector<std::unique_ptr<Node>> body, elseBody;              // for
    std::vector<std::string> vars;                                  // for targets; set: name or ns.attr
    tpl::ExprP filter;                                              // for ... if cond
    explicit Node(Kind k) : kind(k) {}
};

namespace tpl {

using NodeP = std::unique_ptr<ChatTemplate::Node>;
using Node = ChatTemplate::Node;

struct Segment {
    enum Kind { Text, Output, Stmt } kind;
    std::string text;
};

} // namespace tpl

} // namespace engine::llm

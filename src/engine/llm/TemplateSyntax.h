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
constexpr size_t kMaxTagTokens = 512;     // tokens in one {{ }} or {% %}
constexpr int kMaxExprDepth = 64;         // brackets, operands and arguments nested in an expression
constexpr int kMaxBlockDepth = 64;        // statements nested in statements
constexpr int kMaxValueDepth = 64;        // lists and dicts nested in values
// The work of one render, in units of about a byte's: each byte produced costs one, each
// evaluation, list or dict item (made or checked) and loop iteration costs what it takes in
// time and memory next to a byte. Work is charged before it is done, or as it goes, so any
// render ends within a fraction of a second and some tens of MB.
constexpr size_t kMaxWork = 20'000'000;
constexpr size_t kEvalCost = 16;
constexpr size_t kItemCost = 64;
constexpr size_t kIterationCost = 64;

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

#pragma once
// Renders a node tree against a context. Every evaluation is charged against a fixed budget.
#include <cstdint>

#include "engine/llm/TemplateSyntax.h"
#include "engine/llm/TemplateValues.h"

namespace engine::llm::tpl {

class Renderer {
public:
    explicit Renderer(const JDict &globals) { scopes.push_back(globals); }

    std::string out;
    std::vector<JDict> scopes;

    JValue lookup(const std::string &n) const;
    void run(const std::vector<NodeP> &nodes);
    void exec(const Node &n);

    size_t work = 0;
    void charge(size_t n);
    // Fails unless `n` more units fit in the budget: for work whose size is known before it is
    // done. `what` names it in the message.
    void reserve(uint64_t n, const std::string &what) const;
    size_t remaining() const { return kMaxWork - work; }
    // toText within what is left of the budget.
    std::string text(const JValue &v) const { return toText(v, remaining()); }
    // Charges the value's items and fails when it nests too deeply (or holds itself).
    bool withinDepth(const JValue &v, int depth = 0);

    void bind(const std::vector<std::string> &vars, const JValue &item);
    JValue attr(const JValue &obj, const std::string &name);
    JValue index(const JValue &obj, const JValue &key);
    JValue slice(const JValue &obj, const Expr *a, const Expr *b, const Expr *c);
    std::vector<JValue> evalArgs(const Expr &e, size_t from);

    // The built-ins (TemplateBuiltins.cpp).
    JValue method(const JValue &obj, const std::string &m, const std::vector<JValue> &a);
    JValue replaceAll(const std::string &s, const std::string &from, const std::string &to);
    JValue call(const Expr &e);
    JValue filter(const Expr &e);
    JValue test(const Expr &e);

    JValue binary(const Expr &e);
    // Every evaluation is charged, with the bytes or items of what it produced.
    JValue eval(const Expr &e);
    JValue evalNode(const Expr &e);
};

} // namespace engine::llm::tpl

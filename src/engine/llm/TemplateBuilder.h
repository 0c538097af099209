#pragma once
// Statements: builds the node tree of a whole template from its segments.
#include "engine/llm/TemplateSyntax.h"

namespace engine::llm::tpl {

std::vector<NodeP> build(const std::string &source);

} // namespace engine::llm::tpl

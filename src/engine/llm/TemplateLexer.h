#pragma once
// Cuts template text into text, {{ }} and {% %} segments (with the whitespace control and
// trim/lstrip rules applied), and a tag's inside into tokens.
#include "engine/llm/TemplateSyntax.h"

namespace engine::llm::tpl {

std::vector<Segment> segment(const std::string &src);
std::vector<Tok> lex(const std::string &src);

} // namespace engine::llm::tpl

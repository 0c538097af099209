#include "engine/llm/ChatTemplate.h"

#include "engine/llm/TemplateBuilder.h"
#include "engine/llm/TemplateRenderer.h"

namespace engine::llm {

ChatTemplate::ChatTemplate(const std::string &source) : m_body(tpl::build(source)) {}

ChatTemplate::~ChatTemplate() = default;

std::string ChatTemplate::render(const JDict &context) const
{
    tpl::Renderer r(context);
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

// The chat-template parser and renderer on arbitrary template text with fixed messages.
#include "FuzzSupport.h"

#include "engine/common/Error.h"
#include "engine/llm/ChatTemplate.h"

using namespace engine::llm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string source(reinterpret_cast<const char *>(data), size);
    static const JDict context = [] {
        JDict c = chatContext("Please fix: teh cat sat.", "<s>", "</s>");
        JDict system;
        system["role"] = JValue::str("system");
        system["content"] = JValue::str("You correct text.");
        JDict assistant;
        assistant["role"] = JValue::str("assistant");
        assistant["content"] = JValue::str("The cat sat.");
        JList messages{JValue::makeDict(system)};
        for (const JValue &m : *c["messages"].list)
            messages.push_back(m);
        messages.push_back(JValue::makeDict(assistant));
        c["messages"] = JValue::makeList(messages);
        return c;
    }();
    try {
        const ChatTemplate t(source);
        (void)t.render(context);
    } catch (const engine::Error &) {
    }
    return 0;
}

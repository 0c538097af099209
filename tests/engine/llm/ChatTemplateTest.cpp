/*
 * Renders templates against a fixed context with one user message and compares the resulting text.
 * Each test builds a ChatTemplate and calls render() at once with what chatContext() returns, so
 * errors from parsing and from rendering reach the test the same way. The expected strings pin
 * down Python-like rules for scope, slices, arithmetic and whitespace. The later tests use
 * templates that overflow, nest deeply or ask for enormous work, and require an engine::Error in
 * place of a crash or a hang.
 */
#include "engine/common/Error.h"
#include "engine/llm/ChatTemplate.h"

#include <gtest/gtest.h>

using namespace engine;
using namespace engine::llm;

namespace {

// The two markers differ, so a template that prints bos_token shows in its output that it received
// the first one and not the other.
std::string render(const std::string &tpl, const std::string &message = "Hi there")
{
    return ChatTemplate(tpl).render(chatContext(message, "<|begin_of_text|>", "<|end_of_text|>"));
}

// The line breaks inside the quoted template strings are real newlines, kept by the raw literal,
// so re-indenting these lines would change the output. The first pass of the loop adds a default
// system turn because messages[0] is a user message.
const char *const kSmolLM2 =
    R"TPL({% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}{{ '<|im_start|>system
You are a helpful AI assistant named SmolLM, trained by Hugging Face<|im_end|>
' }}{% endif %}{{'<|im_start|>' + message['role'] + '
' + message['content'] + '<|im_end|>' + '
'}}{% endfor %}{% if add_generation_prompt %}{{ '<|im_start|>assistant
' }}{% endif %})TPL";

// Here newlines are written as backslash and n. A raw literal keeps both characters, so the
// template's own lexer has to decode them. The minus signs in the tags strip the layout in front
// of them. The context has no tools and no system message, so only the else branches at the top
// and the first branch of the loop run, but the tool branches must still parse.
const char *const kQwen25 = R"TPL({%- if tools %}
    {{- '<|im_start|>system\n' }}
    {%- if messages[0]['role'] == 'system' %}
        {{- messages[0]['content'] }}
    {%- else %}
        {{- 'You are Qwen, created by Alibaba Cloud. You are a helpful assistant.' }}
    {%- endif %}
    {{- "\n\n# Tools\n\nYou may call one or more functions to assist with the user query.\n\nYou are provided with function signatures within <tools></tools> XML tags:\n<tools>" }}
    {%- for tool in tools %}
        {{- "\n" }}
        {{- tool | tojson }}
    {%- endfor %}
    {{- "\n</tools>\n\nFor each function call, return a json object with function name and arguments within <tool_call></tool_call> XML tags:\n<tool_call>\n{\"name\": <function-name>, \"arguments\": <args-json-object>}\n</tool_call><|im_end|>\n" }}
{%- else %}
    {%- if messages[0]['role'] == 'system' %}
        {{- '<|im_start|>system\n' + messages[0]['content'] + '<|im_end|>\n' }}
    {%- else %}
        {{- '<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful assistant.<|im_end|>\n' }}
    {%- endif %}
{%- endif %}
{%- for message in messages %}
    {%- if (message.role == "user") or (message.role == "system" and not loop.first) or (message.role == "assistant" and not message.tool_calls) %}
        {{- '<|im_start|>' + message.role + '\n' + message.content + '<|im_end|>' + '\n' }}
    {%- elif message.role == "assistant" %}
        {{- '<|im_start|>' + message.role }}
        {%- if message.content %}
            {{- '\n' + message.content }}
        {%- endif %}
        {%- for tool_call in message.tool_calls %}
            {%- if tool_call.function is defined %}
                {%- set tool_call = tool_call.function %}
            {%- endif %}
            {{- '\n<tool_call>\n{"name": "' }}
            {{- tool_call.name }}
            {{- '", "arguments": ' }}
            {{- tool_call.arguments | tojson }}
            {{- '}\n</tool_call>' }}
        {%- endfor %}
        {{- '<|im_end|>\n' }}
    {%- elif message.role == "tool" %}
        {%- if (loop.index0 == 0) or (messages[loop.index0 - 1].role != "tool") %}
            {{- '<|im_start|>user' }}
        {%- endif %}
        {{- '\n<tool_response>\n' }}
        {{- message.content }}
        {{- '\n</tool_response>' }}
        {%- if loop.last or (messages[loop.index0 + 1].role != "tool") %}
            {{- '<|im_end|>\n' }}
        {%- endif %}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|im_start|>assistant\n' }}
{%- endif %}
)TPL";

// The context defines neither date_string nor strftime_now, so the date falls back to fixed text
// and the test gives the same result on any day. The defaults work because a set inside an if
// stays visible after the endif, unlike one inside a for. In the message line trim binds tighter
// than +, so it strips the content alone and keeps the two newlines after the header.
const char *const kLlama32 = R"TPL({{- bos_token }}
{%- if custom_tools is defined %}
    {%- set tools = custom_tools %}
{%- endif %}
{%- if not tools_in_user_message is defined %}
    {%- set tools_in_user_message = true %}
{%- endif %}
{%- if not date_string is defined %}
    {%- if strftime_now is defined %}
        {%- set date_string = strftime_now("%d %b %Y") %}
    {%- else %}
        {%- set date_string = "26 Jul 2024" %}
    {%- endif %}
{%- endif %}
{%- if not tools is defined %}
    {%- set tools = none %}
{%- endif %}

{#- This block extracts the system message, so we can slot it into the right place. #}
{%- if messages[0]['role'] == 'system' %}
    {%- set system_message = messages[0]['content']|trim %}
    {%- set messages = messages[1:] %}
{%- else %}
    {%- set system_message = "" %}
{%- endif %}

{#- System message #}
{{- "<|start_header_id|>system<|end_header_id|>\n\n" }}
{%- if tools is not none %}
    {{- "Environment: ipython\n" }}
{%- endif %}
{{- "Cutting Knowledge Date: December 2023\n" }}
{{- "Today Date: " + date_string + "\n\n" }}
{{- system_message }}
{{- "<|eot_id|>" }}

{%- for message in messages %}
    {%- if not (message.role == 'ipython' or message.role == 'tool' or 'tool_calls' in message) %}
        {{- '<|start_header_id|>' + message['role'] + '<|end_header_id|>\n\n'+ message['content'] | trim + '<|eot_id|>' }}
    {%- endif %}
{%- endfor %}
{%- if add_generation_prompt %}
    {{- '<|start_header_id|>assistant<|end_header_id|>\n\n' }}
{%- endif %}
)TPL";

} // namespace

TEST(ChatTemplate, RendersRealTemplates)
{
    EXPECT_EQ(render(kSmolLM2), "<|im_start|>system\nYou are a helpful AI assistant named SmolLM, trained by Hugging "
                                "Face<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n");
    // The source has a line break after its last endif, yet the output ends with the newline from
    // the assistant string: a line break right after a block tag is dropped.
    EXPECT_EQ(render(kQwen25), "<|im_start|>system\nYou are Qwen, created by Alibaba Cloud. You are a helpful "
                               "assistant.<|im_end|>\n<|im_start|>user\nHi there<|im_end|>\n<|im_start|>assistant\n");
    EXPECT_EQ(render(kLlama32, "  Hi there \n"),
              "<|begin_of_text|><|start_header_id|>system<|end_header_id|>\n\nCutting Knowledge Date: December "
              "2023\nToday Date: 26 Jul 2024\n\n<|eot_id|><|start_header_id|>user<|end_header_id|>\n\nHi "
              "there<|eot_id|><|start_header_id|>assistant<|end_header_id|>\n\n");
    // The message is data: template syntax inside it is not interpreted.
    EXPECT_NE(render(kSmolLM2, "{{ 1 + 1 }} {% if %}").find("user\n{{ 1 + 1 }} {% if %}<|im_end|>"), std::string::npos);
}

TEST(ChatTemplate, ExpressionsAndStatements)
{
    struct Case { const char *tpl, *out; };
    // A set inside a for is local to the loop, so x stays 1, while a namespace attribute survives
    // each pass: 1 + 1 + 2 gives 4. A loop's if filters before loop.last is worked out, so [3, 4,
    // 5] with k > 3 prints one comma. The smallest 64-bit integer is written as a subtraction
    // because its digits without the sign are already out of range.
    const Case cases[] = {
        {"{{ 1 + 2 * 3 }}|{{ 7 // 2 }}|{{ 7 % 3 }}|{{ -2 + 5 }}", "7|3|1|3"},
        {"{{ 'a' ~ 1 ~ true }}", "a1True"},
        {"{{ [1, 2, 3][1:] | length }}{{ 'abc'[::-1] }}{{ [1, 2, 3][-1] }}", "2cba3"},
        {"{{ 'x' if false else 'y' }}{{ 'z' if true }}", "yz"},
        {"{{ ' Hi '.strip() }}|{{ 'Hi'.upper() }}|{{ 'a b'.split(' ')[1] }}|{{ 'abc'.startswith('ab') }}", "Hi|HI|b|True"},
        {"{{ messages[0].content | tojson }}{{ {'k': [1, none]} | tojson }}", "\"m \\\"q\\\"\"{\"k\": [1, null]}"},
        {"{% set ns = namespace(a=1) %}{% for i in [1, 2] %}{% set ns.a = ns.a + i %}{% endfor %}{{ ns.a }}", "4"},
        {"{% set x = 1 %}{% for i in [5] %}{% set x = i %}{% endfor %}{{ x }}", "1"},
        {"{% for k in [3, 4, 5] if k > 3 %}{{ k }}{{ ',' if not loop.last }}{% endfor %}", "4,5"},
        {"{% for a, b in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
        {"{% for x in [] %}a{% else %}empty{% endfor %}", "empty"},
        {"{{ undefined_name is defined }}{{ none is none }}{{ 'a' in 'cat' }}{{ 2 not in [1] }}", "FalseTrueTrueTrue"},
        {"{% if a is not defined and not b %}ok{% elif c %}no{% else %}no{% endif %}", "ok"},
        {"{{ messages | length }}{{ messages[0]['role'] }}{{ messages[0].get('x', 'd') }}", "1userd"},
        {"{{ 'a' | default('b') }}{{ missing | default('b') }}{{ [1, 2] | join('-') }}", "ab1-2"},
        {"  {%- if true -%}  \n  x  {%- endif %}\n", "x"},
        {"a\n  {% if true %}\nb\n  {% endif %}\nc", "a\nb\nc"},
        {"{# comment #}{{ 'q' }}\n{#- trimmed -#}\n  r", "qr"},
        // Modulo takes the divisor's sign, as in Python, at the edges of the integer range too.
        {"{{ -7 % 3 }} {{ 7 % -3 }} {{ (-9223372036854775807 - 1) % -1 }} {{ 9223372036854775807 % 2 }}", "2 -2 0 1"},
    };
    // The quotes inside the message are there for the tojson row, which has to escape them.
    for (const auto &c : cases)
        EXPECT_EQ(ChatTemplate(c.tpl).render(chatContext("m \"q\"", "", "")), c.out) << c.tpl;
}

TEST(ChatTemplate, ReportsWhatItCannotHandle)
{
    for (const char *tpl : {"{% macro m() %}x{% endmacro %}", "{% if x %}unclosed", "{{ 1 + }}", "{% for %}", "{{ 'a }}",
                            "{% endif %}", "{{ x | nosuchfilter }}"}) {
        // Construction and rendering share one block because either stage may refuse the template;
        // the test only fixes the type of the exception.
        EXPECT_THROW(
            {
                ChatTemplate t(tpl);
                t.render(chatContext("m", "", ""));
            },
            Error)
            << tpl;
    }
    EXPECT_THROW(render("{{ raise_exception('only user and assistant roles') }}"), Error);
}

// Templates come from model files. Found by fuzzing: an integer literal out of range escaped
// as a foreign exception; found by reading after it: overflowing arithmetic, float-to-integer
// conversions out of range, nesting that exhausts the stack, cycles, endless work.
TEST(ChatTemplate, HostileTemplatesFailWithAnError)
{
    const std::string deepIf = [] {
        std::string s;
        for (int i = 0; i < 200; ++i)
            s += "{% if true %}";
        return s + "x";
    }();
    // Two thousand minus signs nest as unary operators, one inside the next, without a single
    // bracket.
    const std::string longTag = "{{ " + std::string(2000, '-') + "1 }}";
    // Additions group to the left, so 5000 of them make a tree just as deep on one side. A loop
    // could parse them without recursion, but code that walks the tree afterwards may still
    // recurse.
    const std::string longChain = [] {
        std::string s = "{{ 1";
        for (int i = 0; i < 5000; ++i)
            s += "+1";
        return s + " }}";
    }();
    // Doubling 2 to the 62nd gives 2 to the 63rd, one more than the largest integer; negating the
    // smallest integer or dividing it by -1 gives the same value. The namespace rows cause their
    // trouble while running, where the parser cannot see it: a value that contains itself, lists
    // wrapped 100 deep, a string doubled to 2 to the 41st bytes. The last row makes 10 billion
    // passes without output, so the passes themselves must count.
    const std::string cases[] = {
        "{%- set ns = namespace(found=false, n=0) -%}{%- for m in 11111111111111111111111111111 %}{% endfor %}",
        "{{ 1" + std::string(400, '0') + ".5 }}",
        "{{ 9223372036854775807 + 1 }}",
        "{{ -9223372036854775807 - 2 }}",
        "{{ 4611686018427387904 * 2 }}",
        "{{ -(-9223372036854775807 - 1) }}",
        "{{ range(1e300) | length }}",
        "{{ (-9223372036854775807 - 1) // -1 }}",
        deepIf,
        longTag,
        longChain,
        "{% set ns = namespace(a=1) %}{% set ns.a = ns %}{{ ns }}",
        "{% set ns = namespace(l=[]) %}{% for i in range(100) %}{% set ns.l = [ns.l] %}{% endfor %}{{ ns.l }}",
        "{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s + ns.s %}{% endfor %}",
        "{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}",
    };
    for (const std::string &tpl : cases) {
        EXPECT_THROW(
            {
                ChatTemplate t(tpl);
                t.render(chatContext("m", "", ""));
            },
            Error)
            << tpl.substr(0, 120);
    }
}

// Every operation is charged for the work it does before doing it: repetitions (of an empty
// string too), range sizes, replacements, joins, the text of values that hold one long string
// many times, and the nesting of expressions. Found by fuzzing: an empty string repeated
// trillions of times never ended. Each hostile template fails with an error or renders,
// within the render's fixed budget; the well-behaved neighbours still render.
TEST(ChatTemplate, EveryOperationStaysWithinTheBudget)
{
    // A hundred levels of brackets must fail while the 30 levels among the rendering cases below
    // must pass, so the depth limit has to lie between the two.
    const std::string deepBrackets = "{{ " + std::string(100, '(') + "1" + std::string(100, ')') + " }}";
    const std::string deepList = "{{ " + std::string(100, '[') + std::string(100, ']') + " }}";
    // Prefix operators nest without any closing token, so a limit that counted only brackets would
    // miss this one.
    std::string deepNot = "{{ ";
    for (int i = 0; i < 100; ++i)
        deepNot += "not ";
    deepNot += "true }}";
    // Repeating an empty string yields no bytes, so the repeat count itself must be charged.
    // Replacing 100,000 letters by 1000 each would produce 100 million characters. The nested
    // lists refer to one string of a million characters a hundred times: cheap to hold, yet 100
    // million characters once printed. The range between the two limits has 18446744073709551614
    // items, more than a signed 64-bit count can hold.
    const std::string fails[] = {
        "{{ '' * 3444444444444 }}",
        "{{ 'He\xe2\x80\xa6lo'|first|lower|replace * 3444444444444 // 2 }}",
        "{{ x|string* 3444444444444 }}",
        "{{ 'ab' * 20000000 }}",
        "{{ range(-9223372036854775807, 9223372036854775807) | length }}",
        "{{ range(30000000) | length }}",
        "{% set s = 'a' * 100000 %}{{ s.replace('a', 'b' * 1000) | length }}",
        "{% set s = 'a' * 100000 %}{{ s | replace('a', 'b' * 1000) | length }}",
        "{{ range(100000) | join('x' * 1000) | length }}",
        "{% set s = 'x' * 1000000 %}{% set l = [s, s, s, s, s, s, s, s, s, s] %}{{ [l, l, l, l, l, l, l, l, l, l] | tojson }}",
        "{% set s = 'x' * 1000000 %}{% set l = [s, s, s, s, s, s, s, s, s, s] %}{{ [l, l, l, l, l, l, l, l, l, l] }}",
        "{% set ns = namespace(s='ab') %}{% for i in range(40) %}{% set ns.s = ns.s ~ ns.s %}{% endfor %}",
        "{% for i in range(10000000) %}{% endfor %}",
        "{{ 1e300 | int }}",
        "{{ '99999999999999999999' | int }}",
        deepBrackets,
        deepList,
        deepNot,
    };
    for (const std::string &tpl : fails) {
        // An exception of another type is not caught here and fails the test, so the type is
        // checked along with the text.
        try {
            ChatTemplate(tpl).render(chatContext("m", "", ""));
            ADD_FAILURE() << tpl << ": rendered";
        } catch (const Error &e) {
            EXPECT_NE(std::string(e.what()).find("chat template: "), std::string::npos) << tpl << ": " << e.what();
        }
    }

    // The members own their text, unlike the pointers in the earlier table, because the last row
    // is joined at run time and its temporary would be gone before the loop reads it.
    struct Case { std::string tpl, out; };
    // The 1000000 in the third row is two results side by side, 100000 and 0, since range(5, 3) is
    // empty. Looking for 500,000 letters a and a b within a million letters a, comparing afresh at
    // each position, would take about 250 billion steps. With a slice step at the integer limit
    // one element is taken, and moving on to the next index must not overflow.
    const Case renders[] = {
        {"{{ '=' * 5 }}{{ '' * 3 }}{{ 'x' * -2 }}", "====="},
        {"{{ ('x' * 2000000) | length }}", "2000000"},
        {"{{ range(100000) | length }}{{ range(5, 3) | length }}", "1000000"},
        {"{{ ('ab' * 3).replace('b', 'cd') }}|{{ 'aaa' | replace('a', '') }}|{{ 'a-b--c'.split('-') | join(',') }}", "acdacdacd||a,b,,c"},
        // Searches stay linear where comparing anew at every position would not end.
        {"{% set t = 'a' * 1000000 %}{% set p = 'a' * 500000 ~ 'b' %}{{ p in t }}{{ t.split(p) | length }}{{ '' in t }}", "False1True"},
        {"{{ ('a' * 1000000).replace('a', 'bb') | length }}", "2000000"},
        // Slice steps at the ends of the integer range.
        {"{{ 'abc'[1::9223372036854775807] }}{{ [1, 2, 3][::-9223372036854775807 - 1] }}{{ 'abcd'[::-3] }}", "b[3]da"},
        {"{{ " + std::string(30, '(') + "1" + std::string(30, ')') + " }}", "1"},
    };
    for (const Case &c : renders)
        EXPECT_EQ(ChatTemplate(c.tpl).render(chatContext("m", "", "")), c.out) << c.tpl.substr(0, 120);
}

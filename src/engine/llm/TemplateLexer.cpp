/*
 * Prepares template text for parsing in two stages, each a single forward scan. segment() splits
 * the source at its tags and applies the whitespace rules to the text around them; two flags carry
 * a tag's effect over to the text after it. Later, lex() turns the inside of one tag into tokens
 * closed by an End token. Malformed input ends in fail().
 */
#include "engine/llm/TemplateLexer.h"

#include <cctype>

namespace engine::llm::tpl {

std::vector<Segment> segment(const std::string &src)
{
    std::vector<Segment> out;
    size_t i = 0;
    bool stripNext = false, trimNewline = false;
    // The bound includes src.size(), so a source that ends in a tag, or is empty, still gets its
    // closing text segment.
    while (i <= src.size()) {
        // A brace opens a tag only when "{", "%" or "#" follows; in "a { b {{ x }}" the first one
        // stays text. A brace as the last character is text too.
        size_t open = src.find('{', i);
        while (open != std::string::npos && open + 1 < src.size() && src[open + 1] != '{' && src[open + 1] != '%' &&
               src[open + 1] != '#')
            open = src.find('{', open + 1);
        if (open != std::string::npos && open + 1 >= src.size())
            open = std::string::npos;
        std::string text = src.substr(i, open == std::string::npos ? std::string::npos : open - i);
        // If the text is all whitespace, the search gives npos and the erase removes everything. A
        // dash in the previous tag outranks the trimming of a single newline.
        if (stripNext)
            text.erase(0, text.find_first_not_of(" \t\n\r"));
        else if (trimNewline && !text.empty() && text[0] == '\n')
            text.erase(0, 1);
        stripNext = trimNewline = false;
        if (open == std::string::npos) {
            out.push_back({Segment::Text, text});
            break;
        }
        const char type = src[open + 1];
        const bool leftStrip = open + 2 < src.size() && src[open + 2] == '-';
        const std::string close = type == '{' ? "}}" : type == '%' ? "%}" : "#}";
        const size_t end = src.find(close, open + 2);
        if (end == std::string::npos)
            fail("unclosed tag");
        const bool rightStrip = end > open + 2 && src[end - 1] == '-';
        if (leftStrip) {
            const size_t last = text.find_last_not_of(" \t\n\r");
            text.erase(last == std::string::npos ? 0 : last + 1);
        } else if (type != '{') { // lstrip_blocks
            // Drops the blanks between the last newline and the tag: "x\n  {% if a %}" leaves
            // "x\n". Text with no newline loses them only at the very start of the source.
            const size_t nl = text.find_last_of('\n');
            const size_t from = nl == std::string::npos ? 0 : nl + 1;
            if (text.find_first_not_of(" \t", from) == std::string::npos && (nl != std::string::npos || i == 0))
                text.erase(from);
        }
        out.push_back({Segment::Text, text});
        // Cuts out the inside without its dashes: "{{- x -}}" gives " x ". A comment tag adds no
        // segment, yet still sets the flags below.
        std::string inner = src.substr(open + 2 + (leftStrip ? 1 : 0),
                                       end - (rightStrip ? 1 : 0) - (open + 2 + (leftStrip ? 1 : 0)));
        if (type == '{')
            out.push_back({Segment::Output, inner});
        else if (type == '%')
            out.push_back({Segment::Stmt, inner});
        stripNext = rightStrip;
        trimNewline = type != '{'; // trim_blocks
        i = end + 2;
    }
    return out;
}

std::vector<Tok> lex(const std::string &src)
{
    std::vector<Tok> out;
    size_t i = 0;
    while (i < src.size()) {
        const char c = src[i];
        if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_'))
                ++j;
            out.push_back({Tok::Name, src.substr(i, j - i)});
            i = j;
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            // A sign is never part of the number: "-5" gives an operator and a number, which the
            // parser joins as a unary minus.
            size_t j = i;
            while (j < src.size() && (std::isdigit(static_cast<unsigned char>(src[j])) || src[j] == '.'))
                ++j;
            out.push_back({Tok::Num, src.substr(i, j - i)});
            i = j;
        } else if (c == '\'' || c == '"') {
            std::string s;
            size_t j = i + 1;
            for (; j < src.size() && src[j] != c; ++j) {
                // Only n, t and r have a special meaning; any other escaped character stands for
                // itself, which is how a quote or a backslash gets into a string.
                if (src[j] == '\\' && j + 1 < src.size()) {
                    const char e = src[++j];
                    s += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e;
                } else {
                    s += src[j];
                }
            }
            if (j >= src.size())
                fail("unterminated string");
            out.push_back({Tok::Str, s});
            i = j + 1;
        } else {
            // Pairs are tried before the single character, so that "<=" does not become "<" and
            // "=". i then moves on by the length of the operator found.
            static const char *const two[] = {"==", "!=", "<=", ">=", "//", "**"};
            std::string op(1, c);
            for (const char *t : two)
                if (src.compare(i, 2, t) == 0)
                    op = t;
            if (std::string("()[]{}.,:|~+-*/%<>=!").find(c) == std::string::npos)
                fail(std::string("unexpected character '") + c + "'");
            out.push_back({Tok::Op, op});
            i += op.size();
        }
    }
    out.push_back({Tok::End, ""});
    return out;
}

} // namespace engine::llm::tpl

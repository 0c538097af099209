/*
 * Turns a transcript into normalised words and counts the fewest word edits between two such
 * lists, so both texts should go through the same splitting before they are compared.
 */
#pragma once
// Words of a transcript (lower case, punctuation dropped) and the word edit distance.
#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace quillmere::test::whisper {

inline std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    std::string w;
    for (char c : text) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '\'') {
            w += char(std::tolower(static_cast<unsigned char>(c)));
        } else if (!w.empty()) {
            out.push_back(w);
            w.clear();
        }
    }
    if (!w.empty())
        out.push_back(w);
    return out;
}

// Word edit distance (substitutions, insertions, deletions).
inline size_t wordErrors(const std::vector<std::string> &ref, const std::vector<std::string> &hyp)
{
    // Two rows replace the full table: prev[j] is the distance from the reference words handled so
    // far to the first j words of hyp. For "a b" against "a c" the rows end in 1, one
    // substitution.
    std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
    for (size_t j = 0; j <= hyp.size(); ++j)
        prev[j] = j;
    for (size_t i = 1; i <= ref.size(); ++i) {
        cur[0] = i;
        for (size_t j = 1; j <= hyp.size(); ++j)
            cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] == hyp[j - 1] ? 0 : 1)});
        std::swap(prev, cur);
    }
    return prev[hyp.size()];
}

} // namespace quillmere::test::whisper

// How log lines quote texts from outside the program.
#include "platform/Log.h"

#include <gtest/gtest.h>

using quillmere::loggedText;
using quillmere::loggedTextLimit;

namespace {

struct QuoteCase {
    const char *name;
    QString text;
    QString expected;
};

} // namespace

TEST(LoggedText, KeepsShortTextsAndCutsLongOnesWithTheirLength)
{
    const QString limit(loggedTextLimit, QLatin1Char('a'));
    const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80"); // one character, two UTF-16 units
    const std::vector<QuoteCase> cases = {
        {"empty", "", ""},
        {"short", "hello world", "hello world"},
        {"exactly the limit", limit, limit},
        {"one over", limit + "b", limit + QString::fromUtf8("\u2026(301 characters)")},
        {"a 4 MB word", QString(4 << 20, QLatin1Char('w')),
         QString(loggedTextLimit, QLatin1Char('w')) + QString::fromUtf8("\u2026(4194304 characters)")},
        // Counted and cut by characters: a pair of surrogates is one and never split.
        {"emoji within the limit", emoji.repeated(loggedTextLimit), emoji.repeated(loggedTextLimit)},
        {"emoji over the limit", emoji.repeated(loggedTextLimit + 1),
         emoji.repeated(loggedTextLimit) + QString::fromUtf8("\u2026(301 characters)")},
        {"emoji across the cut", QString(loggedTextLimit - 1, QLatin1Char('a')) + emoji + "bc",
         QString(loggedTextLimit - 1, QLatin1Char('a')) + emoji + QString::fromUtf8("\u2026(302 characters)")},
        // Nothing that would cut, rewrite or add a line: tabs only.
        {"control characters", QString("a") + QChar(0) + "b\x1b[1m\tz" + QChar(0x9b) + "\x7f",
         "a\\u0000b\\u001B[1m\tz\\u009B\\u007F"},
        // A transcript that would write a log line of its own stays on its line.
        {"line breaks", QString("said\nQuillmere is already running\r\nend\x0b\x0c") + QChar(0x85) + QChar(0x2028)
                            + QChar(0x2029) + "z",
         "said\\u000AQuillmere is already running\\u000D\\u000Aend\\u000B\\u000C\\u0085\\u2028\\u2029z"},
    };
    for (const QuoteCase &c : cases)
        EXPECT_EQ(loggedText(c.text), c.expected) << c.name;
}

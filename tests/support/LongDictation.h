#pragma once
// A 300-word dictation (twenty sentences of fifteen words) as spoken, with homophone and
// punctuation errors, and as corrected.
#include <QStringList>

namespace quillmere::test {

inline QString longDictation(bool corrected)
{
    QStringList sentences;
    for (int day = 1; day <= 20; ++day)
        sentences << (corrected ? QStringLiteral("On day %1, we met the team, and their plan was to ship the release.")
                                : QStringLiteral("on day %1 we met the team and there plan was too ship the release"))
                         .arg(day);
    return sentences.join(QLatin1Char(' '));
}

} // namespace quillmere::test

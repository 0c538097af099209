#include "platform/Log.h"

#include <QByteArray>

#include <cstdio>
#include <mutex>

namespace quillmere {

void logLine(const QString &line)
{
    static std::mutex lock;
    const QByteArray bytes = line.toUtf8() + '\n';
    std::lock_guard guard(lock);
    std::fwrite(bytes.constData(), 1, size_t(bytes.size()), stdout);
    std::fflush(stdout);
}

QString loggedText(const QString &text)
{
    if (text.size() <= loggedTextLimit)
        return text;
    // Characters, not UTF-16 units: a pair of surrogates counts once and is never split.
    qsizetype characters = 0;
    qsizetype cut = text.size();
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text.at(i).isLowSurrogate() && i > 0 && text.at(i - 1).isHighSurrogate())
            continue;
        if (characters == loggedTextLimit)
            cut = i;
        ++characters;
    }
    if (characters <= loggedTextLimit)
        return text;
    return text.first(cut) + QStringLiteral("\u2026(%1 characters)").arg(characters);
}

} // namespace quillmere

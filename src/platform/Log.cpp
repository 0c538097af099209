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

namespace {

// Control characters but tabs, and the line and paragraph separators, written as \uXXXX: a NUL,
// an escape sequence or a line break would cut, rewrite or add lines where the log is read.
QString visible(QString text)
{
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char16_t c = text.at(i).unicode();
        if ((c < 0x20 && c != u'\t') || (c >= 0x7f && c <= 0x9f) || c == 0x2028 || c == 0x2029) {
            const QString escaped = QStringLiteral("\\u") + QString::number(c, 16).toUpper().rightJustified(4, u'0');
            text.replace(i, 1, escaped);
            i += escaped.size() - 1;
        }
    }
    return text;
}

QString bounded(const QString &text)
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

} // namespace

QString loggedText(const QString &text)
{
    return visible(bounded(text));
}

} // namespace quillmere

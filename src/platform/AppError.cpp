#include "platform/AppError.h"

namespace quillmere {

const char *AppError::what() const noexcept
{
    try {
        m_what = message().toUtf8();
    } catch (...) {
        return "error";
    }
    return m_what.constData();
}

QString debugQuoted(const QString &text)
{
    QString out;
    out.reserve(text.size() + 2);
    out += QLatin1Char('"');
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '"': out += QLatin1String("\\\""); break;
        case '\\': out += QLatin1String("\\\\"); break;
        case '\n': out += QLatin1String("\\n"); break;
        case '\r': out += QLatin1String("\\r"); break;
        case '\t': out += QLatin1String("\\t"); break;
        case 0: out += QLatin1String("\\0"); break;
        default:
            if (c.unicode() < 0x20)
                out += QStringLiteral("\\u{%1}").arg(c.unicode(), 0, 16);
            else
                out += c;
        }
    }
    out += QLatin1Char('"');
    return out;
}

QString errorMessage(const std::exception &error)
{
    if (const auto *app = dynamic_cast<const AppError *>(&error))
        return app->message();
    return QString::fromUtf8(error.what());
}

QString errorDescription(const std::exception &error)
{
    if (const auto *app = dynamic_cast<const AppError *>(&error))
        return app->caseDescription();
    return QString::fromUtf8(error.what());
}

} // namespace quillmere

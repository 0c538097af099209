#include "platform/UserDefaults.h"

#include <QFileInfo>

#include <cmath>
#include <limits>

namespace quillmere {

UserDefaults::UserDefaults(std::shared_ptr<QSettings> settings)
    : m_settings(std::move(settings))
{
}

UserDefaults UserDefaults::standard()
{
    return UserDefaults(std::make_shared<QSettings>(QSettings::NativeFormat, QSettings::UserScope,
                                                    QStringLiteral("Quillmere"), QStringLiteral("Quillmere")));
}

UserDefaults UserDefaults::atFile(const QString &path)
{
    return UserDefaults(std::make_shared<QSettings>(path, QSettings::IniFormat));
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid() || v.typeId() == QMetaType::QByteArray)
        return std::nullopt;
    if (!v.canConvert<QString>())
        return std::nullopt;
    return v.toString();
}

qint64 UserDefaults::integer(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid())
        return 0;
    switch (v.typeId()) {
    case QMetaType::Bool:
        return v.toBool() ? 1 : 0;
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
        return v.toLongLong();
    case QMetaType::Double:
    case QMetaType::Float: {
        const double d = v.toDouble();
        if (!std::isfinite(d) || std::fabs(d) >= 9.2e18)
            return 0;
        return static_cast<qint64>(d);
    }
    case QMetaType::QString: {
        const QString s = v.toString().trimmed();
        bool ok = false;
        const qint64 n = s.toLongLong(&ok);
        if (ok)
            return n;
        const double d = s.toDouble(&ok);
        if (ok && std::isfinite(d) && std::fabs(d) < 9.2e18)
            return static_cast<qint64>(d);
        return 0;
    }
    default:
        return 0;
    }
}

bool UserDefaults::boolean(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid() || v.typeId() == QMetaType::QByteArray)
        return false;
    if (v.typeId() == QMetaType::QString) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("yes"))
            return true;
        bool ok = false;
        const double d = s.toDouble(&ok);
        return ok && d != 0.0;
    }
    return v.toBool();
}

std::optional<QByteArray> UserDefaults::data(const QString &key) const
{
    const QVariant v = m_settings->value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

bool UserDefaults::contains(const QString &key) const
{
    return m_settings->contains(key);
}

QStringList UserDefaults::allKeys() const
{
    return m_settings->allKeys();
}

void UserDefaults::setString(const QString &key, const QString &value)
{
    m_settings->setValue(key, value);
}

void UserDefaults::setInteger(const QString &key, qint64 value)
{
    m_settings->setValue(key, value);
}

void UserDefaults::setBoolean(const QString &key, bool value)
{
    m_settings->setValue(key, value);
}

void UserDefaults::setData(const QString &key, const QByteArray &value)
{
    m_settings->setValue(key, value);
}

void UserDefaults::remove(const QString &key)
{
    m_settings->remove(key);
}

void UserDefaults::sync()
{
    m_settings->sync();
}

std::optional<QString> UserDefaults::readProblem() const
{
    const QFileInfo file(fileName());
    if (!file.exists())
        return std::nullopt;
    if (file.isDir())
        return QStringLiteral("a folder is in its place");
    if (!file.isFile() || !file.isReadable())
        return QStringLiteral("the file cannot be opened");
    // Sections are parsed on first use: every key is read, so that the status covers them all.
    (void)m_settings->allKeys();
    if (m_settings->status() == QSettings::FormatError)
        return QStringLiteral("the file is not in the settings format");
    return std::nullopt;
}

QString UserDefaults::fileName() const
{
    return m_settings->fileName();
}

} // namespace quillmere

#include "platform/UserDefaults.h"

#include <QFileInfo>
#include <QSaveFile>
#include <QStandardPaths>

#include <cmath>
#include <limits>

namespace quillmere {

struct UserDefaults::Store {
    QString path;                                // the file, known before it is opened
    std::function<QSettings *()> open;
    std::unique_ptr<QSettings> settings;         // none until first used
    std::optional<QString> notAFile;             // why the path was not opened, when it was not
    std::optional<QString> writeProblem;
};

namespace {

// What is in the file's place when it is not a regular file (a FIFO would block the open that
// reads it, a device would be read or written as one): nothing there is ever opened.
std::optional<QString> notAFile(const QFileInfo &file)
{
    if (!file.exists())
        return std::nullopt;
    if (file.isDir())
        return QStringLiteral("a folder is in its place");
    if (!file.isFile())
        return QStringLiteral("it is not a regular file");
    return std::nullopt;
}

// A path below a device, where no file can be made or read: QSettings keeps what is set in
// memory and reports every write as an access error.
const QString kNowhere = QStringLiteral("/dev/null/Quillmere.conf");

} // namespace

UserDefaults::UserDefaults(std::shared_ptr<Store> store)
    : m_store(std::move(store))
{
}

UserDefaults UserDefaults::standard()
{
    // Where QSettings keeps the native user-scope file of this organisation and application.
    auto store = std::make_shared<Store>();
    store->path = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation)
                  + QStringLiteral("/Quillmere/Quillmere.conf");
    store->open = [] {
        return new QSettings(QSettings::NativeFormat, QSettings::UserScope, QStringLiteral("Quillmere"),
                             QStringLiteral("Quillmere"));
    };
    return UserDefaults(std::move(store));
}

UserDefaults UserDefaults::atFile(const QString &path)
{
    auto store = std::make_shared<Store>();
    store->path = path;
    store->open = [path] { return new QSettings(path, QSettings::IniFormat); };
    return UserDefaults(std::move(store));
}

QSettings &UserDefaults::settings() const
{
    if (!m_store->settings) {
        m_store->notAFile = notAFile(QFileInfo(m_store->path));
        m_store->settings.reset(m_store->notAFile ? new QSettings(kNowhere, QSettings::IniFormat) : m_store->open());
    }
    return *m_store->settings;
}

void UserDefaults::written()
{
    QSettings &store = settings();
    store.sync();
    if (store.status() != QSettings::AccessError || m_store->writeProblem)
        return;
    if (m_store->notAFile) {
        m_store->writeProblem = m_store->notAFile;
        return;
    }
    // QSettings keeps no reason: a write beside the file (never onto it) finds the system's.
    QSaveFile probe(m_store->path);
    QString reason;
    if (!probe.open(QIODevice::WriteOnly))
        reason = probe.errorString();
    else if (probe.write(QByteArray(4096, '\n')) != 4096 || !probe.flush())
        reason = probe.errorString();
    probe.cancelWriting();
    m_store->writeProblem = reason.isEmpty() ? QStringLiteral("the file could not be written") : reason;
}

std::optional<QString> UserDefaults::string(const QString &key) const
{
    const QVariant v = settings().value(key);
    if (!v.isValid() || v.typeId() == QMetaType::QByteArray)
        return std::nullopt;
    if (!v.canConvert<QString>())
        return std::nullopt;
    return v.toString();
}

qint64 UserDefaults::integer(const QString &key) const
{
    const QVariant v = settings().value(key);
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
    const QVariant v = settings().value(key);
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
    const QVariant v = settings().value(key);
    if (!v.isValid() || v.typeId() != QMetaType::QByteArray)
        return std::nullopt;
    return v.toByteArray();
}

bool UserDefaults::contains(const QString &key) const
{
    return settings().contains(key);
}

QStringList UserDefaults::allKeys() const
{
    return settings().allKeys();
}

void UserDefaults::setString(const QString &key, const QString &value)
{
    settings().setValue(key, value);
    written();
}

void UserDefaults::setInteger(const QString &key, qint64 value)
{
    settings().setValue(key, value);
    written();
}

void UserDefaults::setBoolean(const QString &key, bool value)
{
    settings().setValue(key, value);
    written();
}

void UserDefaults::setData(const QString &key, const QByteArray &value)
{
    settings().setValue(key, value);
    written();
}

void UserDefaults::remove(const QString &key)
{
    settings().remove(key);
    written();
}

void UserDefaults::sync()
{
    settings().sync();
}

void UserDefaults::reopen()
{
    m_store->settings.reset();
}

std::optional<QString> UserDefaults::readProblem() const
{
    const QFileInfo file(fileName());
    if (!file.exists())
        return std::nullopt;
    if (std::optional<QString> problem = notAFile(file))
        return problem;
    if (!file.isReadable())
        return QStringLiteral("the file cannot be opened");
    // Sections are parsed on first use: every key is read, so that the status covers them all.
    (void)settings().allKeys();
    if (settings().status() == QSettings::FormatError)
        return QStringLiteral("the file is not in the settings format");
    return std::nullopt;
}

std::optional<QString> UserDefaults::writeProblem() const
{
    return m_store->writeProblem;
}

QString UserDefaults::fileName() const
{
    return m_store->path;
}

} // namespace quillmere

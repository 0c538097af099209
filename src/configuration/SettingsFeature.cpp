#include "configuration/SettingsFeature.h"

#include "platform/Log.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace quillmere {

namespace {

// Decodes the configuration stored under key into config. True when something is stored
// there that cannot be read, also a value that is not data (say, a hand-edited text); that
// is said in one line with the reason.
template <typename Config>
bool loadConfig(const UserDefaults &defaults, const QString &key,
                Config (*decode)(const QByteArray &), Config &config)
{
    QString reason;
    const auto bytes = defaults.data(key);
    if (!bytes) {
        if (!defaults.contains(key))
            return false;
        reason = QStringLiteral("not data");
    } else {
        try {
            config = decode(*bytes);
            return false;
        } catch (const ConfigDecodingError &error) {
            reason = error.message();
        }
    }
    logLine(QStringLiteral("Stored %1 could not be read (%2); its bytes are kept aside when it is next saved")
                .arg(key, loggedText(reason)));
    return true;
}

// The encoded configuration; none when encoding fails.
template <typename Config>
std::optional<QByteArray> encoded(const Config &config, QByteArray (*encode)(const Config &))
{
    try {
        return encode(config);
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace

SettingsFeature::SettingsFeature(UserDefaults defaults, QObject *parent)
    : QObject(parent), m_defaults(std::move(defaults))
{
    if (const std::optional<QString> problem = m_defaults.readProblem())
        keepUnreadableFile(*problem);

    m_selectedDeviceID = m_defaults.string(selectedDeviceIDKey).value_or(QString());

    const qint64 code = m_defaults.integer(hotkeyKeyCodeKey);
    if (code != 0) {
        m_hotkeyKeyCode = code;
    } else if (m_defaults.contains(hotkeyKeyCodeKey)) {
        m_hotkeyKeyCode = 0;
    } else {
        m_hotkeyKeyCode = defaultHotkeyKeyCode;
        m_defaults.setInteger(hotkeyKeyCodeKey, defaultHotkeyKeyCode);
        noteWriteProblem();
        m_freshDefaults = true;
    }

    m_correctionEnabled = m_defaults.boolean(correctionEnabledKey);

    m_asrUnreadable = loadConfig(m_defaults, asrConfigKey, decodeASRProviderConfig, m_asrConfig);
    m_llmUnreadable = loadConfig(m_defaults, llmConfigKey, decodeLLMProviderConfig, m_llmConfig);
}

template <typename T, typename Write>
void SettingsFeature::assign(T &held, const T &value, Write write, void (SettingsFeature::*changed)())
{
    const bool differs = !(value == held);
    held = value;
    write();
    noteWriteProblem();
    if (differs)
        emit (this->*changed)();
}

void SettingsFeature::setSelectedDeviceID(const QString &value)
{
    assign(m_selectedDeviceID, value, [&] { m_defaults.setString(selectedDeviceIDKey, value); },
           &SettingsFeature::selectedDeviceIDChanged);
}

void SettingsFeature::setHotkeyKeyCode(qint64 value)
{
    assign(m_hotkeyKeyCode, value, [&] { m_defaults.setInteger(hotkeyKeyCodeKey, value); },
           &SettingsFeature::hotkeyKeyCodeChanged);
}

void SettingsFeature::setCorrectionEnabled(bool value)
{
    assign(m_correctionEnabled, value, [&] { m_defaults.setBoolean(correctionEnabledKey, value); },
           &SettingsFeature::correctionEnabledChanged);
}

void SettingsFeature::setASRConfig(const ASRProviderConfig &value)
{
    assign(m_asrConfig, value, [&] { saveASRConfig(); }, &SettingsFeature::asrConfigChanged);
}

void SettingsFeature::setLLMConfig(const LLMProviderConfig &value)
{
    assign(m_llmConfig, value, [&] { saveLLMConfig(); }, &SettingsFeature::llmConfigChanged);
}

void SettingsFeature::mutateASRConfig(const std::function<void(ASRProviderConfig &)> &change)
{
    change(m_asrConfig);
    saveASRConfig();
    emit asrConfigChanged();
}

void SettingsFeature::mutateLLMConfig(const std::function<void(LLMProviderConfig &)> &change)
{
    change(m_llmConfig);
    saveLLMConfig();
    emit llmConfigChanged();
}

void SettingsFeature::setActiveASRProvider(const ActiveASRProvider &provider)
{
    mutateASRConfig([&](ASRProviderConfig &config) { config.activeProvider = provider; });
}

void SettingsFeature::saveASRConfig()
{
    if (const auto bytes = encoded(m_asrConfig, encodeASRProviderConfig))
        writeConfig(asrConfigKey, *bytes, m_asrUnreadable);
}

void SettingsFeature::saveLLMConfig()
{
    if (const auto bytes = encoded(m_llmConfig, encodeLLMProviderConfig))
        writeConfig(llmConfigKey, *bytes, m_llmUnreadable);
}

void SettingsFeature::writeConfig(const QString &key, const QByteArray &bytes, bool &keepUnreadable)
{
    if (keepUnreadable) {
        keepUnreadable = false;
        keepUnreadableValue(key);
    }
    m_defaults.setData(key, bytes);
    noteWriteProblem();
}

void SettingsFeature::noteWriteProblem()
{
    if (m_writeProblem || !m_defaults.writeProblem())
        return;
    m_writeProblem = m_defaults.writeProblem();
    logLine(QStringLiteral("Settings could not be written to %1 (%2); what is set holds until Quillmere ends")
                .arg(m_defaults.fileName(), *m_writeProblem));
    emit storeNoticeChanged();
}

QString SettingsFeature::storeNotice() const
{
    QStringList notices;
    if (const QString unreadable = unreadableFileCaption(); !unreadable.isEmpty())
        notices << unreadable;
    if (m_writeProblem)
        notices << QStringLiteral("The settings could not be saved in %1 (%2): what is set now holds until "
                                  "Quillmere quits, and is not there at the next start.")
                       .arg(QDir::toNativeSeparators(m_defaults.fileName()), *m_writeProblem);
    return notices.join(QLatin1Char('\n'));
}

void SettingsFeature::keepUnreadableFile(const QString &reason)
{
    UnreadableFile file{m_defaults.fileName(), reason, {}, {}};
    // A dated name beside the file, never one that is taken.
    const QString stem = file.path + QStringLiteral(".unreadable-")
                         + QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    QString kept = stem;
    for (int n = 2; QFileInfo::exists(kept) || QFileInfo(kept).isSymLink(); ++n)
        kept = stem + QLatin1Char('-') + QString::number(n);
    // rename(2): the old file (or folder) goes aside whole or stays where it is, never copied,
    // and a failure comes with the system's reason.
    if (std::rename(QFile::encodeName(file.path).constData(), QFile::encodeName(kept).constData()) == 0) {
        file.keptPath = kept;
        // The store opens its file again: there is none now, so it starts empty.
        m_defaults.reopen();
        logLine(QStringLiteral("Stored settings could not be read (%1): kept the file as %2 and started with new settings")
                    .arg(reason, kept));
    } else {
        file.keepError = QString::fromLocal8Bit(std::strerror(errno));
        logLine(QStringLiteral("Stored settings could not be read (%1), and the file %2 could not be kept aside (%3)")
                    .arg(reason, file.path, file.keepError));
    }
    m_unreadableFile = std::move(file);
}

QString SettingsFeature::unreadableFileCaption() const
{
    if (!m_unreadableFile)
        return {};
    const UnreadableFile &file = *m_unreadableFile;
    if (file.keptPath.isEmpty())
        return QStringLiteral("The stored settings in %1 could not be read (%2), and the file could not be kept aside (%3).")
            .arg(QDir::toNativeSeparators(file.path), file.reason, file.keepError);
    return QStringLiteral("The stored settings could not be read (%1), so Quillmere started with new settings. "
                          "The old file was kept as %2.")
        .arg(file.reason, QDir::toNativeSeparators(file.keptPath));
}

void SettingsFeature::keepUnreadableValue(const QString &key)
{
    // What could not be read is kept before it is overwritten, so it can be recovered: under
    // key.unreadable, or the first free key.unreadable.N when earlier copies hold other
    // bytes. A copy of the same bytes is not made twice.
    const std::optional<QByteArray> data = m_defaults.data(key);
    const std::optional<QString> text = data ? std::nullopt : m_defaults.string(key);
    if (!data && !text)
        return;
    const QString first = key + unreadableSuffix;
    QString backupKey = first;
    bool keptBefore = false;
    for (int n = 2; m_defaults.contains(backupKey); ++n) {
        keptBefore = data ? m_defaults.data(backupKey) == data : m_defaults.string(backupKey) == text;
        if (keptBefore)
            break;
        backupKey = first + QLatin1Char('.') + QString::number(n);
    }
    if (!keptBefore) {
        if (data)
            m_defaults.setData(backupKey, *data);
        else
            m_defaults.setString(backupKey, *text);
    }
    logLine(QStringLiteral("Stored %1 could not be read; kept its bytes under %2").arg(key, backupKey));
}

} // namespace quillmere

#pragma once
// The one settings object: the user's choices in memory, loaded from the user defaults
// at creation and written back on every assignment. Main thread only.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"
#include "platform/UserDefaults.h"

#include <QObject>
#include <QString>

#include <functional>
#include <optional>

namespace quillmere {

class SettingsFeature final : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString selectedDeviceID READ selectedDeviceID WRITE setSelectedDeviceID NOTIFY selectedDeviceIDChanged)
    Q_PROPERTY(qint64 hotkeyKeyCode READ hotkeyKeyCode WRITE setHotkeyKeyCode NOTIFY hotkeyKeyCodeChanged)
    Q_PROPERTY(bool correctionEnabled READ correctionEnabled WRITE setCorrectionEnabled NOTIFY correctionEnabledChanged)

public:
    static inline const QString selectedDeviceIDKey = QStringLiteral("selectedDeviceID");
    static inline const QString hotkeyKeyCodeKey = QStringLiteral("hotkeyKeyCode");
    static inline const QString correctionEnabledKey = QStringLiteral("correctionEnabled");
    static inline const QString asrConfigKey = QStringLiteral("asrProviderConfig");
    static inline const QString llmConfigKey = QStringLiteral("llmProviderConfig");
    // Suffix of the key that keeps stored configuration bytes that could not be read (later
    // copies of other bytes add ".2", ".3", ...).
    static inline const QString unreadableSuffix = QStringLiteral(".unreadable");
    static constexpr qint64 defaultHotkeyKeyCode = 61; // Right Option / Right Alt

    // A stored settings file that cannot be read (UserDefaults::readProblem) is moved aside
    // first, beside itself as "<name>.unreadable-<yyyyMMdd-HHmmss>", before anything is written:
    // the settings then start anew, and nothing written later overwrites the old file.
    explicit SettingsFeature(UserDefaults defaults, QObject *parent = nullptr);

    // The stored settings file that could not be read at creation.
    struct UnreadableFile {
        QString path;       // where it was
        QString reason;     // why it could not be read, in words
        QString keptPath;   // where it is now; empty when it could not be moved
        QString keepError;  // why it could not be moved, when it could not
    };
    const std::optional<UnreadableFile> &unreadableFile() const { return m_unreadableFile; }
    // What the windows say of it: that the stored settings could not be read and where the old
    // file is. Empty when the stored settings were read.
    QString unreadableFileCaption() const;
    // Why a write of the settings did not reach the file (the first that failed); none while
    // every write did. The values set stay in effect for the run.
    const std::optional<QString> &writeProblem() const { return m_writeProblem; }
    // What the windows say of the store: the unreadable file's caption and the failed write,
    // each when it happened; empty when neither did. storeNoticeChanged when it changes.
    QString storeNotice() const;

    const UserDefaults &defaults() const { return m_defaults; }

    // Empty: the system default input device.
    QString selectedDeviceID() const { return m_selectedDeviceID; }
    // Virtual key code of the hotkey's modifier; -1: no hotkey.
    qint64 hotkeyKeyCode() const { return m_hotkeyKeyCode; }
    // Whether the user defaults held no hotkey when this store was built: nothing was ever
    // configured (the first launch).
    bool startedWithFreshDefaults() const { return m_freshDefaults; }
    bool correctionEnabled() const { return m_correctionEnabled; }
    const ASRProviderConfig &asrConfig() const { return m_asrConfig; }
    const LLMProviderConfig &llmConfig() const { return m_llmConfig; }
    // Whether a stored configuration could not be read: the held one is then the default,
    // and the stored bytes are kept aside when the configuration is next saved.
    bool asrConfigUnreadable() const { return m_asrUnreadable; }
    bool llmConfigUnreadable() const { return m_llmUnreadable; }

    // Whole-value assignments: store and write the key every time; signal only when the
    // value differs from the held one.
    void setSelectedDeviceID(const QString &value);
    void setHotkeyKeyCode(qint64 value);
    void setCorrectionEnabled(bool value);
    void setASRConfig(const ASRProviderConfig &value);
    void setLLMConfig(const LLMProviderConfig &value);

    // In-place changes: apply, save, then always signal.
    void mutateASRConfig(const std::function<void(ASRProviderConfig &)> &change);
    void mutateLLMConfig(const std::function<void(LLMProviderConfig &)> &change);
    void setActiveASRProvider(const ActiveASRProvider &provider);

    // Encode the held configuration and write it; an encoding failure writes nothing.
    void saveASRConfig();
    void saveLLMConfig();

signals:
    void selectedDeviceIDChanged();
    void hotkeyKeyCodeChanged();
    void correctionEnabledChanged();
    void asrConfigChanged();
    void llmConfigChanged();
    void storeNoticeChanged();

private:
    // Holds value, runs write, then emits changed when value differed from the held one.
    template <typename T, typename Write>
    void assign(T &held, const T &value, Write write, void (SettingsFeature::*changed)());
    void writeConfig(const QString &key, const QByteArray &bytes, bool &keepUnreadable);
    void keepUnreadableValue(const QString &key);
    void keepUnreadableFile(const QString &reason);
    // Says the first failed write once (log line, storeNoticeChanged).
    void noteWriteProblem();

    UserDefaults m_defaults;
    std::optional<UnreadableFile> m_unreadableFile;
    std::optional<QString> m_writeProblem;
    QString m_selectedDeviceID;
    qint64 m_hotkeyKeyCode = defaultHotkeyKeyCode;
    bool m_freshDefaults = false;
    bool m_correctionEnabled = false;
    ASRProviderConfig m_asrConfig;
    LLMProviderConfig m_llmConfig;
    // Stored bytes that did not decode and have not been overwritten yet.
    bool m_asrUnreadable = false;
    bool m_llmUnreadable = false;
};

} // namespace quillmere

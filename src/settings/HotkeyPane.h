#pragma once
// The settings window's "Hotkey" page: the stored push-to-talk key, the recorder to choose
// another, and buttons to clear it or reset it to Right Alt. Every change is written to the
// settings at once; the hotkey watcher follows the setting by itself.
#include <QString>
#include <QWidget>

class QLabel;

namespace quillmere {

class HotkeyRecorderView;
class SettingsFeature;

class HotkeySettingsView : public QWidget {
    Q_OBJECT
public:
    explicit HotkeySettingsView(SettingsFeature &settings, QWidget *parent = nullptr);

    bool isRecording() const { return m_isRecording; }
    const QString &displayText() const { return m_displayText; }
    qint64 hotkeyCode() const { return m_hotkeyCode; }
    HotkeyRecorderView *recorder() const { return m_recorder; }

    // The action of "Clear" (-1, "None") and "Reset" (61, "Right Alt").
    void setHotkey(qint64 code, const QString &label);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void loadHotkey();
    void setHotkeyCode(qint64 code);
    void hotkeyChanged(qint64 code);
    void setDisplayText(const QString &text);

    SettingsFeature &m_settings;
    bool m_onScreen = false;
    bool m_isRecording = false;
    QString m_displayText;
    qint64 m_hotkeyCode = 61;

    HotkeyRecorderView *m_recorder = nullptr;
    QLabel *m_currentLine = nullptr;
};

} // namespace quillmere

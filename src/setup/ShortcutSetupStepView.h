#pragma once
// The wizard's shortcut step: the hotkey recorder, and a "Try It Out" box whose editor holds
// the keyboard focus, so that a dictation started with the hotkey pastes into it, with the
// status line and level bar following the recording coordinator. The step never starts a
// recording itself. Main thread only.
#include <QWidget>

class QLabel;
class QPlainTextEdit;

namespace quillmere {

class ErrorCaption;

class BusyIndicator;
class HotkeyRecorderView;
class RecordingCoordinator;
class RecordingPhase;
class SettingsFeature;
class SetupState;

// A capsule track with a green bar level × width wide, from the left.
class AudioLevelIndicator : public QWidget {
    Q_OBJECT
public:
    explicit AudioLevelIndicator(QWidget *parent = nullptr);
    void setLevel(float level);
    float level() const { return m_level; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    float m_level = 0;
};

// The red dot with its ring while recording, a small spinner while transcribing.
class PhaseIndicator : public QWidget {
    Q_OBJECT
public:
    explicit PhaseIndicator(QWidget *parent = nullptr);
    void setPhase(const RecordingPhase &phase);
    bool showsRecordingDot() const { return m_recording; }
    bool showsSpinner() const;

    QSize sizeHint() const override { return {18, 18}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    bool m_recording = false;
    BusyIndicator *m_spinner = nullptr;
};

class ShortcutSetupStepView : public QWidget {
    Q_OBJECT
public:
    ShortcutSetupStepView(SetupState &state, SettingsFeature &settings, RecordingCoordinator &recordingCoordinator,
                          QWidget *parent = nullptr);

    qint64 hotkeyCode() const { return m_hotkeyCode; }
    const QString &displayText() const { return m_displayText; }
    bool isRecording() const { return m_isRecording; }
    // The status line's text for a phase and key label.
    static QString statusText(const RecordingPhase &phase, const QString &keyLabel);

    HotkeyRecorderView *recorder() const { return m_recorder; }
    QPlainTextEdit *editor() const { return m_editor; }

protected:
    void showEvent(QShowEvent *event) override;

private:
    void prepareStep();
    void hotkeyChanged(qint64 code);
    void redraw();

    SetupState &m_state;
    SettingsFeature &m_settings;
    RecordingCoordinator &m_recordingCoordinator;

    bool m_isRecording = false;
    QString m_displayText;
    // The last failure of the try-it-out box: it stays until the next press, though the
    // coordinator is ready again (the hotkey may still be held).
    QString m_lastError;
    qint64 m_hotkeyCode = 61;

    HotkeyRecorderView *m_recorder = nullptr;
    QLabel *m_current = nullptr;
    PhaseIndicator *m_phase = nullptr;
    QLabel *m_status = nullptr;
    ErrorCaption *m_statusError = nullptr;
    QWidget *m_levelRow = nullptr;
    AudioLevelIndicator *m_level = nullptr;
    QPlainTextEdit *m_editor = nullptr;
};

} // namespace quillmere

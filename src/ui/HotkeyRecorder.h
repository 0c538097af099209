#pragma once
// The field in which the user records the push-to-talk key: a click (or Space or Return
// while it has the focus) starts recording, the next press or release of an accepted
// modifier key ends it with that key's code, and Escape ends it without one. It reads
// the X key of Qt's native key events through the table the hotkey watch uses. It never
// touches the settings: the host keeps the code and writes it. Main thread only.
#include <QList>
#include <QWidget>

#include <functional>

namespace quillmere {

// Whether some recorder of the process holds the modifier keys for itself: from the click
// that starts a recording until it ends, and after a key recorded as it went down until it
// comes up again. Meanwhile a press of the hotkey is the recorder's, not a dictation's: the
// application keeps the hotkey watch from starting one. Main thread only.
class HotkeyRecorderHold final : public QObject {
    Q_OBJECT
public:
    static HotkeyRecorderHold &instance();
    bool isHeld() const { return m_holders > 0; }

signals:
    void heldChanged(bool held);

private:
    friend class HotkeyRecorderView;
    void take();
    void give();

    int m_holders = 0;
};

class HotkeyRecorderView : public QWidget {
    Q_OBJECT
public:
    // The codes a recording accepts: Right Super 54, Left Super 55, Left Shift 56, Left Alt 58,
    // Left Control 59, Right Shift 60, Right Alt 61, Right Control 62. fn (63) has no X key.
    static const QList<qint64> &modifierKeyCodes();

    explicit HotkeyRecorderView(QWidget *parent = nullptr);
    ~HotkeyRecorderView() override;

    bool isRecording() const { return m_isRecording; }
    // "Press a key..." while recording, else "Click to record".
    QString prompt() const;
    // What an ordinary key does while recording; tests replace it.
    std::function<void()> beep;

    QSize sizeHint() const override { return {200, 40}; }

signals:
    // An accepted key ended the recording: its code and its display name. Comes before
    // recordingChanged(false).
    void keyRecorded(qint64 keyCode, const QString &displayText);
    // true on a click, false on a recorded key, on Escape and on every loss of focus.
    void recordingChanged(bool recording);

protected:
    bool event(QEvent *event) override;
    void mousePressEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void keyReleaseEvent(QKeyEvent *event) override;
    void focusOutEvent(QFocusEvent *event) override;
    void hideEvent(QHideEvent *event) override;
    void paintEvent(QPaintEvent *event) override;

private:
    // A modifier key went down or up.
    void modifierChanged(const QKeyEvent &event);
    void startRecording(Qt::FocusReason reason);
    // Recording ends without a key (Escape, the focus went, the field left the screen).
    void stopRecording();
    void setHoldsKeys(bool holds);

    bool m_isRecording = false;
    bool m_holdsKeys = false;
    qint64 m_recordedKeyDown = -1; // recorded as it went down, not up yet
};

// The "Current: " line of the hotkey pane and the wizard's shortcut step for the key and its
// label; where the keyboard layout makes the key AltGr, a second line says what that means.
QString hotkeyCurrentLine(qint64 keyCode, const QString &label);

} // namespace quillmere

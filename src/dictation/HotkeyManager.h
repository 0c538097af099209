#pragma once
// Push-to-talk: watches the configured modifier key system-wide, starts a dictation when it
// goes down and stops it when it comes up, and drives the tray icon and the indicator.
#include "platform/KeyEventSource.h"

#include <QElapsedTimer>
#include <QMetaObject>
#include <QMutex>
#include <QObject>

#include <chrono>
#include <functional>
#include <memory>

class QTimer;

namespace quillmere {

class HotkeyFeedback;
class RecordingCoordinator;
class SettingsFeature;

class HotkeyManager : public QObject {
    Q_OBJECT
public:
    // Flags that count as "key held": Shift, Control, Alt (Option), Super (Command), fn.
    static constexpr quint64 heldFlagsMask = 0x1E0000 | 0x800000;

    // feedback may be null; when given it must outlive the manager. keySource is the
    // system-wide key watch; accessibilityAlert tells the user when the watch cannot start
    // (the composer's, above this layer; none shows nothing).
    HotkeyManager(RecordingCoordinator &coordinator, SettingsFeature &settings, HotkeyFeedback *feedback,
                  std::unique_ptr<KeyEventSource> keySource,
                  std::function<void()> accessibilityAlert = {});
    ~HotkeyManager() override;

    // Starts watching the key; logs and returns when already watching.
    void registerHotkey();
    bool isRegistered() const;

    // One modifier-key change.
    void handleEvent(const ModifierKeyEvent &event);
    // Another key went down: during a hold, the hold is a chord (AltGr typing a character),
    // dropped at the release without transcription or paste.
    void handleOtherKey();

    // While suspended (a hotkey recorder of the process waits for a key), the hotkey going
    // down starts no dictation; one already under way still ends on the key's release.
    void setSuspended(bool suspended);
    bool isSuspended() const;

    // A press while the last dictation is processed is dropped. It is told once it has been
    // held for the tap length (a tap loses nothing), and once per burst: dropped presses
    // less than the gap apart.
    static constexpr std::chrono::milliseconds droppedTapLength{300};
    static constexpr std::chrono::milliseconds droppedBurstGap{10000};
    void setDroppedNoticeTiming(std::chrono::milliseconds tap, std::chrono::milliseconds burstGap);

    bool isRecordingMark() const;
    bool isProcessingMark() const;
    qint64 cachedHotkeyCode() const;

private:
    void startRecording();
    // The dictation of this press did not start (at once, or when its microphone did not open).
    void startFailed();
    void stopRecording();
    void dropChord();
    void beginDroppedHold();
    void endDroppedHold();
    void tellDropped();
    void armProcessingWatch();
    void checkProcessingEnded();
    void armKeyCodeWatch();
    void unregisterHotkey();

    RecordingCoordinator &m_coordinator;
    SettingsFeature &m_settings;
    HotkeyFeedback *m_feedback;
    std::unique_ptr<KeyEventSource> m_keySource;
    std::function<void()> m_accessibilityAlert;
    bool m_registered = false;

    mutable QMutex m_stateLock;
    bool m_isRecording = false;
    bool m_isProcessing = false;
    bool m_isSuspended = false;
    bool m_isChord = false;
    // Main thread: a dropped press is held; the user was told of the burst's drops.
    bool m_droppedHold = false;
    bool m_toldDropped = false;
    QElapsedTimer m_lastDropped;  // since the last dropped press went down or up
    QTimer *m_droppedTimer = nullptr;
    std::chrono::milliseconds m_tapLength = droppedTapLength;
    std::chrono::milliseconds m_burstGap = droppedBurstGap;
    qint64 m_cachedHotkeyCode = -1;

    QMetaObject::Connection m_processingWatch;
    QMetaObject::Connection m_startWatch;
    bool m_keyCodeUpdateQueued = false;
};

} // namespace quillmere

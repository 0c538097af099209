#include "dictation/HotkeyManager.h"

#include "configuration/SettingsFeature.h"
#include "dictation/HotkeyFeedback.h"
#include "dictation/RecordingCoordinator.h"
#include "platform/Log.h"

#include <QMutexLocker>
#include <QTimer>

#include <utility>

namespace quillmere {

HotkeyManager::HotkeyManager(RecordingCoordinator &coordinator, SettingsFeature &settings, HotkeyFeedback *feedback,
                             std::unique_ptr<KeyEventSource> keySource, std::function<void()> accessibilityAlert)
    : m_coordinator(coordinator),
      m_settings(settings),
      m_feedback(feedback),
      m_keySource(std::move(keySource)),
      m_accessibilityAlert(std::move(accessibilityAlert)),
      m_cachedHotkeyCode(settings.hotkeyKeyCode())
{
    connect(m_keySource.get(), &KeyEventSource::keyEvent, this, &HotkeyManager::handleEvent);
    connect(m_keySource.get(), &KeyEventSource::otherKeyPressed, this, &HotkeyManager::handleOtherKey);
    connect(&m_coordinator, &RecordingCoordinator::failed, this, [this](const QString &message) {
        if (m_feedback)
            m_feedback->notify(message);
    });
    armKeyCodeWatch();
}

HotkeyManager::~HotkeyManager()
{
    unregisterHotkey();
}

void HotkeyManager::registerHotkey()
{
    if (m_registered) {
        logLine(QStringLiteral("Hotkey already registered"));
        return;
    }
    if (!m_keySource || !m_keySource->start()) {
        logLine(QStringLiteral("Failed to create event tap - accessibility permissions required"));
        if (m_accessibilityAlert)
            QMetaObject::invokeMethod(this, [this] { m_accessibilityAlert(); }, Qt::QueuedConnection);
        return;
    }
    m_registered = true;
    logLine(QStringLiteral("Hotkey registered: Hold configured key to record, release to transcribe"));
}

bool HotkeyManager::isRegistered() const
{
    return m_registered;
}

void HotkeyManager::unregisterHotkey()
{
    // Destroying the source closes its X connection; nothing else holds the watch.
    m_keySource.reset();
    m_registered = false;
    logLine(QStringLiteral("Hotkey unregistered"));
}

void HotkeyManager::handleEvent(const ModifierKeyEvent &event)
{
    qint64 hotkey;
    {
        QMutexLocker lock(&m_stateLock);
        hotkey = m_cachedHotkeyCode;
    }
    if (hotkey < 0 || hotkey != event.keyCode)
        return;

    // The key's own release is up whatever other modifiers are still held; otherwise the
    // key is down while any modifier flag is set.
    const bool down = !event.released && (event.flags & heldFlagsMask) != 0;

    bool recording;
    {
        QMutexLocker lock(&m_stateLock);
        recording = m_isRecording;
    }
    if (down) {
        if (recording || m_droppedHold)
            return;
        bool busy;
        bool dropped;
        {
            QMutexLocker lock(&m_stateLock);
            if (m_isRecording)
                return;
            busy = m_isProcessing || m_isSuspended;
            dropped = m_isProcessing && !m_isSuspended;
        }
        if (dropped)
            beginDroppedHold();
        if (busy)
            return;
        startRecording();
    } else if (recording) {
        stopRecording();
    } else if (m_droppedHold) {
        endDroppedHold();
    }
}

void HotkeyManager::setDroppedNoticeTiming(std::chrono::milliseconds tap, std::chrono::milliseconds burstGap)
{
    m_tapLength = tap;
    m_burstGap = burstGap;
}

void HotkeyManager::beginDroppedHold()
{
    m_droppedHold = true;
    // Presses closer than the gap to the last dropped one belong to its burst.
    const bool sameBurst = m_lastDropped.isValid() && m_lastDropped.elapsed() < m_burstGap.count();
    if (!sameBurst)
        m_toldDropped = false;
    m_lastDropped.start();
    if (!m_droppedTimer) {
        m_droppedTimer = new QTimer(this);
        m_droppedTimer->setObjectName(QStringLiteral("droppedHold"));
        m_droppedTimer->setSingleShot(true);
        connect(m_droppedTimer, &QTimer::timeout, this, &HotkeyManager::tellDropped);
    }
    m_droppedTimer->start(m_tapLength);
}

void HotkeyManager::endDroppedHold()
{
    m_droppedHold = false;
    m_lastDropped.start();
    if (m_droppedTimer)
        m_droppedTimer->stop();
}

void HotkeyManager::tellDropped()
{
    // A tap records nothing worth telling of; a hold may have been speech.
    if (!m_droppedHold || m_toldDropped)
        return;
    m_toldDropped = true;
    const QString message = QStringLiteral("Dictation dropped: the previous one is still being processed");
    logLine(message);
    if (m_feedback)
        m_feedback->notify(message);
}

void HotkeyManager::handleOtherKey()
{
    // The key is held as a modifier of a chord (AltGr+0 typing "@"): nothing to dictate.
    QMutexLocker lock(&m_stateLock);
    if (m_isRecording)
        m_isChord = true;
}

void HotkeyManager::startRecording()
{
    logLine(QStringLiteral("Starting recording..."));
    {
        QMutexLocker lock(&m_stateLock);
        m_isRecording = true;
        m_isChord = false;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_feedback)
                m_feedback->setIconState(HotkeyFeedback::Recording);
            if (m_feedback)
                m_feedback->showIndicator();
            m_coordinator.startRecording();
            if (m_coordinator.state().phase().kind() != RecordingPhase::Kind::recording) {
                startFailed();
                return;
            }
            // The microphone may still be opening: a failure to open ends the hold early.
            disconnect(m_startWatch);
            m_startWatch = connect(&m_coordinator.state(), &RecordingState::phaseChanged, this, [this] {
                if (!m_coordinator.state().phase().isError())
                    return;
                disconnect(m_startWatch);
                bool holding;
                {
                    QMutexLocker lock(&m_stateLock);
                    holding = m_isRecording;
                }
                if (holding)
                    startFailed();
            });
        },
        Qt::QueuedConnection);
}

void HotkeyManager::startFailed()
{
    logLine(QStringLiteral("Failed to start recording"));
    {
        QMutexLocker lock(&m_stateLock);
        m_isRecording = false;
    }
    if (m_feedback) {
        m_feedback->setIconState(HotkeyFeedback::Idle);
        m_feedback->hideIndicator();
    }
}

void HotkeyManager::stopRecording()
{
    disconnect(m_startWatch);
    bool chord;
    {
        QMutexLocker lock(&m_stateLock);
        m_isRecording = false;
        chord = std::exchange(m_isChord, false);
    }
    if (chord) {
        dropChord();
        return;
    }
    logLine(QStringLiteral("Stopping recording, processing..."));
    {
        QMutexLocker lock(&m_stateLock);
        m_isProcessing = true;
    }
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (m_feedback) {
                m_feedback->showProcessing();
                m_feedback->setIconState(HotkeyFeedback::Processing);
            }
            m_coordinator.stopRecording();
            armProcessingWatch();
        },
        Qt::QueuedConnection);
}

void HotkeyManager::dropChord()
{
    logLine(QStringLiteral("Hotkey held with another key (a shortcut, not a dictation): dropped"));
    QMetaObject::invokeMethod(
        this,
        [this] {
            m_coordinator.cancelRecording();
            if (m_feedback) {
                m_feedback->hideIndicator();
                m_feedback->setIconState(HotkeyFeedback::Idle);
            }
        },
        Qt::QueuedConnection);
}

void HotkeyManager::armProcessingWatch()
{
    disconnect(m_processingWatch);
    m_processingWatch = connect(&m_coordinator.state(), &RecordingState::phaseChanged, this, [this] {
        disconnect(m_processingWatch);
        QMetaObject::invokeMethod(this, [this] { checkProcessingEnded(); }, Qt::QueuedConnection);
    });
}

void HotkeyManager::checkProcessingEnded()
{
    const auto kind = m_coordinator.state().phase().kind();
    if (kind == RecordingPhase::Kind::transcribing || kind == RecordingPhase::Kind::pasting) {
        armProcessingWatch();
        return;
    }
    {
        QMutexLocker lock(&m_stateLock);
        m_isProcessing = false;
    }
    if (m_feedback) {
        m_feedback->hideIndicator();
        m_feedback->setIconState(HotkeyFeedback::Idle);
    }
}

void HotkeyManager::armKeyCodeWatch()
{
    // One update per burst of changes, with the value current when it runs.
    connect(&m_settings, &SettingsFeature::hotkeyKeyCodeChanged, this, [this] {
        if (m_keyCodeUpdateQueued)
            return;
        m_keyCodeUpdateQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                m_keyCodeUpdateQueued = false;
                const qint64 code = m_settings.hotkeyKeyCode();
                {
                    QMutexLocker lock(&m_stateLock);
                    m_cachedHotkeyCode = code;
                }
                qint64 stored;
                {
                    QMutexLocker lock(&m_stateLock);
                    stored = m_cachedHotkeyCode;
                }
                logLine(QStringLiteral("Hotkey updated to: ") + QString::number(stored));
            },
            Qt::QueuedConnection);
    });
}

void HotkeyManager::setSuspended(bool suspended)
{
    QMutexLocker lock(&m_stateLock);
    m_isSuspended = suspended;
}

bool HotkeyManager::isSuspended() const
{
    QMutexLocker lock(&m_stateLock);
    return m_isSuspended;
}

bool HotkeyManager::isRecordingMark() const
{
    QMutexLocker lock(&m_stateLock);
    return m_isRecording;
}

bool HotkeyManager::isProcessingMark() const
{
    QMutexLocker lock(&m_stateLock);
    return m_isProcessing;
}

qint64 HotkeyManager::cachedHotkeyCode() const
{
    QMutexLocker lock(&m_stateLock);
    return m_cachedHotkeyCode;
}

} // namespace quillmere

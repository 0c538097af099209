#pragma once
// Runs one dictation: start checks and capture, the 0.05 s level copy, and on stop the
// processing road (resample to 16 kHz, transcribe, optional correction, paste), with every
// failure turned into an error phase that returns to ready 2 s later and logged in one line.
#include "configuration/ASRProviderConfig.h"
#include "configuration/LLMProviderConfig.h"
#include "dictation/RecordingState.h"

#include <QObject>
#include <QPointer>
#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>

class QEventLoop;
class QTimer;

namespace quillmere {

class AudioCapture;
class DictationServices;
class ModelsFeature;
class Pasting;
class SettingsFeature;

// The coordinator's timers; tests shorten them.
struct RecordingDelays {
    // How often the capture's level is copied into the state while recording.
    std::chrono::milliseconds level{50};
    // How long an error phase stays before the phase is ready again.
    std::chrono::milliseconds errorReset{2000};
    // A recording shorter than this is a tap: when it recorded nothing, its failure is not
    // told (failed is not signalled); it is still logged and still an error phase.
    std::chrono::milliseconds tap{300};
    // How long a quit waits for the dictation under way (its transcription, correction, paste).
    std::chrono::milliseconds quitWait{4000};
};

class RecordingCoordinator : public QObject {
    Q_OBJECT
public:
    // The pipeline's coordinator over the models and the settings.
    RecordingCoordinator(RecordingState &state, std::unique_ptr<AudioCapture> audioCapture,
                         std::unique_ptr<Pasting> paster, ModelsFeature &modelsFeature,
                         SettingsFeature &settingsFeature);
    // Over any source of speech and correction services (tests, benchmarks).
    RecordingCoordinator(RecordingState &state, std::unique_ptr<AudioCapture> audioCapture,
                         std::unique_ptr<Pasting> paster, std::unique_ptr<DictationServices> services);
    ~RecordingCoordinator() override;

    RecordingState &state() const { return m_state; }
    AudioCapture &audioCapture() const { return *m_audioCapture; }
    Pasting &paster() const { return *m_paster; }
    const RecordingDelays &delays() const { return m_delays; }
    // Takes effect for the timers started after the call.
    void setDelays(const RecordingDelays &delays) { m_delays = delays; }

    // Synchronous; the outcome is the phase (recording, an error, or unchanged).
    void startRecording();
    // Starts the processing of the recording on the main thread and returns at once.
    void stopRecording();
    // Ends the recording without processing it: the samples are dropped and the phase is
    // ready again. Nothing happens when not recording.
    void cancelRecording();
    // The application is about to end: a dictation under way is waited for (the main loop
    // turns meanwhile), at most delays().quitWait, and its text left on the clipboard rather
    // than typed; one log line says so, or that it was dropped and why. Returns at once when
    // none is under way. Before the paster's own part of the quit (which hands the clipboard on).
    void finishAtQuit();

signals:
    // A dictation failed (an error phase, or a paste the window did not take), in the words
    // of its log line; once per failure, none for a tap that recorded nothing. Also a
    // correction that cannot run (its text is pasted uncorrected): once until its reason
    // changes or a correction runs again.
    void failed(const QString &message);

private:
    void startLevelTimer();
    void stopLevelTimer();
    // At the start and each level tick: the start's line once the input is open, and the
    // error when it could not open.
    void noteCaptureProgress();
    // Runs the steps; a failure that escapes them ends in the error phase as well.
    QCoro::Task<> processRecording();
    QCoro::Task<> processRecordingSteps(quint64 run);
    // Whether the processing numbered run was given up (its answer is then dropped).
    bool abandoned(quint64 run) const { return run != m_run; }
    // A transcription whose speech provider is no longer the active one is given up: the
    // hotkey does not wait for an answer nobody asked for any more. A correction whose
    // provider is switched away is given up for the raw text.
    void dropWorkOfSwitchedProviders();
    // The end of a dictation: the paste (unless there is nothing to say), the result, ready.
    // The paste may wait on the main loop; the phase is pasting meanwhile.
    QCoro::Task<> finish(QString rawText, std::optional<QString> correctedText, double duration);
    void fail(const RecordingError &error, bool tell = true);
    // The dictation under way has ended (pasted, left, failed or dropped).
    void settle();
    void tellCorrectionUnavailable(const QString &reason);
    void scheduleErrorReset();

    RecordingState &m_state;
    std::unique_ptr<AudioCapture> m_audioCapture;
    std::unique_ptr<Pasting> m_paster;
    std::unique_ptr<DictationServices> m_services;
    RecordingDelays m_delays;
    QTimer *m_levelTimer = nullptr;
    bool m_startLogged = false;
    quint64 m_run = 0;
    // From the release until the dictation ends; the quit's wait, while it waits.
    bool m_underWay = false;
    bool m_quitting = false;
    QEventLoop *m_quitWait = nullptr;
    // The provider of the transcription under way.
    std::optional<ActiveASRProvider> m_transcribingWith;
    // The correction under way: its provider and what is pasted without it.
    struct Correcting {
        ActiveLLMProvider provider;
        QString rawText;
        double duration = 0;
    };
    std::optional<Correcting> m_correcting;
    // Why correction could not run, as last told.
    std::optional<QString> m_correctionUnavailableTold;
};

} // namespace quillmere

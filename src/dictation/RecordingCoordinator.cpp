#include "dictation/RecordingCoordinator.h"

#include "dictation/AudioCapture.h"
#include "dictation/DictationProcessing.h"
#include "dictation/DictationServices.h"
#include "dictation/Pasting.h"
#include "platform/AppError.h"
#include "platform/Log.h"

#include <QEventLoop>
#include <QTimer>

#include <utility>

namespace quillmere {

namespace {

void logCorrectionFailure(const QString &reason)
{
    logLine(QStringLiteral("[Recording] Correction failed: ") + loggedText(reason)
            + QStringLiteral(", using raw text"));
}

} // namespace

RecordingCoordinator::RecordingCoordinator(RecordingState &state, std::unique_ptr<AudioCapture> audioCapture,
                                           std::unique_ptr<Pasting> paster, ModelsFeature &modelsFeature,
                                           SettingsFeature &settingsFeature)
    : RecordingCoordinator(state, std::move(audioCapture), std::move(paster),
                           makeDictationServices(modelsFeature, settingsFeature))
{
}

RecordingCoordinator::RecordingCoordinator(RecordingState &state, std::unique_ptr<AudioCapture> audioCapture,
                                           std::unique_ptr<Pasting> paster, std::unique_ptr<DictationServices> services)
    : m_state(state),
      m_audioCapture(std::move(audioCapture)),
      m_paster(std::move(paster)),
      m_services(std::move(services))
{
    m_services->onProviderSettingsChanged(this, [this] { dropWorkOfSwitchedProviders(); });
}

void RecordingCoordinator::dropWorkOfSwitchedProviders()
{
    if (m_transcribingWith && *m_transcribingWith != m_services->activeSpeechProvider()) {
        ++m_run;
        m_transcribingWith.reset();
        fail(RecordingError::transcriptionFailed(
            QStringLiteral("The speech provider was changed during the transcription")));
    } else if (m_correcting && m_correcting->provider != m_services->activeCorrectionProvider()) {
        ++m_run;
        const Correcting correcting = *std::exchange(m_correcting, std::nullopt);
        logCorrectionFailure(QStringLiteral("The correction provider was changed during the correction"));
        finish(correcting.rawText, std::nullopt, correcting.duration);  // runs on by itself
    }
}

RecordingCoordinator::~RecordingCoordinator() = default;

void RecordingCoordinator::startRecording()
{
    if (m_state.phase().kind() != RecordingPhase::Kind::ready) {
        logLine(QStringLiteral("[Recording] Cannot start: not ready (phase: ") + m_state.phase().description()
                + QStringLiteral(")"));
        return;
    }
    // First, before a menu the press closes is gone.
    m_paster->notePress();
    if (m_services->modelsLoading()) {
        fail(RecordingError::modelLoading());
        return;
    }

    // The microphone opens first so that speech starting with the key press is kept. The
    // check reads no key: a remote provider's key is read when the service is built.
    std::optional<QString> captureFailure;
    try {
        m_audioCapture->startRecording();
    } catch (const std::exception &error) {
        captureFailure = errorMessage(error);
    }
    std::optional<RecordingError> serviceFailure;
    try {
        m_services->checkSpeechService();
    } catch (const ASRServiceError &error) {
        // A model that failed to load says why; every other reason is "no model".
        serviceFailure = error.kind() == ASRServiceError::Kind::modelLoadFailed
                             ? RecordingError::modelLoadFailed(error.text())
                             : RecordingError::noModelLoaded();
    } catch (const std::exception &) {
        serviceFailure = RecordingError::noModelLoaded();
    }
    if (serviceFailure) {
        if (!captureFailure)
            m_audioCapture->discardRecording();
        fail(*serviceFailure);
        return;
    }
    if (captureFailure) {
        fail(RecordingError::audioCaptureFailed(*captureFailure));
        return;
    }

    m_state.setPhase(RecordingPhase::Kind::recording);
    m_state.setRecordingStartTime(QDateTime::currentDateTime());
    startLevelTimer();
    // The input may still be opening: the line comes when it is open.
    m_startLogged = false;
    noteCaptureProgress();
}

void RecordingCoordinator::noteCaptureProgress()
{
    if (!m_startLogged && m_audioCapture->isOpen()) {
        m_startLogged = true;
        logLine(QStringLiteral("[Recording] Started"));
    }
    // An input that could not open (a server that is not there or does not answer) ends
    // the dictation now, not at the release; one that went away after it heard something
    // keeps that for the release.
    const QString ended = m_audioCapture->endedEarly();
    if (!ended.isEmpty() && m_audioCapture->receivedSamples() == 0) {
        stopLevelTimer();
        m_audioCapture->discardRecording();
        fail(RecordingError::audioCaptureFailed(ended));
    }
}

void RecordingCoordinator::stopRecording()
{
    if (m_state.phase().kind() != RecordingPhase::Kind::recording) {
        logLine(QStringLiteral("[Recording] Cannot stop: not recording"));
        return;
    }
    stopLevelTimer();
    m_underWay = true;
    // The text goes where the user was when they let go, however long the processing takes.
    m_paster->holdTarget();
    // Processing starts on the next turn of the main loop, not inside this call.
    QTimer::singleShot(0, this, [this] { processRecording(); });
}

void RecordingCoordinator::cancelRecording()
{
    if (m_state.phase().kind() != RecordingPhase::Kind::recording)
        return;
    stopLevelTimer();
    m_audioCapture->discardRecording();
    m_state.setPhase(RecordingPhase::Kind::ready);
}

void RecordingCoordinator::startLevelTimer()
{
    delete m_levelTimer;
    m_levelTimer = new QTimer(this);
    m_levelTimer->setObjectName(QStringLiteral("levelTimer"));
    m_levelTimer->setTimerType(Qt::PreciseTimer);
    m_levelTimer->setInterval(m_delays.level);
    connect(m_levelTimer, &QTimer::timeout, this, [this] {
        m_state.setAudioLevel(m_audioCapture->currentLevel());
        noteCaptureProgress();
    });
    m_levelTimer->start();
}

void RecordingCoordinator::stopLevelTimer()
{
    delete m_levelTimer;
    m_levelTimer = nullptr;
    m_state.setAudioLevel(0);
}

void RecordingCoordinator::fail(const RecordingError &error, bool tell)
{
    logLine(QStringLiteral("[Recording] ") + loggedText(error.message()));
    if (m_quitting && m_underWay)
        logLine(QStringLiteral("[Recording] Quit during the dictation: it is dropped (") + loggedText(error.message())
                + QStringLiteral(")"));
    m_state.setPhase(error);
    settle();
    scheduleErrorReset();
    if (tell)
        emit failed(error.message());
}

void RecordingCoordinator::settle()
{
    m_underWay = false;
    if (m_quitWait)
        m_quitWait->quit();
}

void RecordingCoordinator::finishAtQuit()
{
    if (m_quitting)
        return;
    m_quitting = true;
    if (m_state.phase().kind() == RecordingPhase::Kind::recording && !m_underWay) {
        // The key is still held: there is no text yet to keep.
        cancelRecording();
        logLine(QStringLiteral("[Recording] Quit while recording: the recording is dropped"));
        return;
    }
    if (!m_underWay)
        return;
    const qint64 seconds = std::chrono::ceil<std::chrono::seconds>(m_delays.quitWait).count();
    logLine(QStringLiteral("[Recording] Quit during the dictation: waiting up to %1 s for its text").arg(seconds));
    QEventLoop wait;
    m_quitWait = &wait;
    QTimer::singleShot(m_delays.quitWait, &wait, &QEventLoop::quit);
    wait.exec();
    m_quitWait = nullptr;
    if (!m_underWay)
        return;
    // Its answer, should it still come, is dropped.
    ++m_run;
    m_underWay = false;
    logLine(QStringLiteral("[Recording] Quit during the dictation: it is dropped, it did not end within %1 s").arg(seconds));
}

void RecordingCoordinator::tellCorrectionUnavailable(const QString &reason)
{
    // Every dictation is pasted uncorrected meanwhile: said once, until the reason changes.
    if (m_correctionUnavailableTold == reason)
        return;
    m_correctionUnavailableTold = reason;
    logCorrectionFailure(reason);
    emit failed(QStringLiteral("Correction cannot run (%1): dictations are pasted uncorrected").arg(reason));
}

void RecordingCoordinator::scheduleErrorReset()
{
    QTimer::singleShot(m_delays.errorReset, Qt::PreciseTimer, this, [this] {
        if (m_state.phase().isError())
            m_state.setPhase(RecordingPhase::Kind::ready);
    });
}

QCoro::Task<> RecordingCoordinator::processRecording()
{
    QPointer<RecordingCoordinator> self(this);
    const quint64 run = m_run;
    std::optional<QString> unexpected;
    try {
        auto steps = processRecordingSteps(run);
        co_await steps;
    } catch (const std::exception &error) {
        unexpected = errorMessage(error);
    } catch (...) {
        unexpected = QStringLiteral("Unknown error");
    }
    // Whatever went wrong, the phase must not stay where it was: the hotkey waits for it.
    if (unexpected && self && !abandoned(run))
        fail(RecordingError::transcriptionFailed(*unexpected));
}

QCoro::Task<> RecordingCoordinator::processRecordingSteps(quint64 run)
{
    QPointer<RecordingCoordinator> self(this);

    const QDateTime began = QDateTime::currentDateTime();
    const auto &start = m_state.recordingStartTime();
    const double duration = start ? double(start->msecsTo(began)) / 1000.0 : 0.0;

    // The stop may wait for a server that does not answer: not on this thread.
    auto stopping = m_audioCapture->finishRecording();
    CapturedAudio audio = co_await stopping;
    if (!self)
        co_return;
    // A tap that recorded nothing (the key let go at once) is no loss to tell of.
    const bool tap = duration * 1000.0 < double(m_delays.tap.count());
    if (audio.samples.empty() && !audio.interruption.isEmpty()) {
        // An input that went away before anything arrived says so.
        fail(RecordingError::audioCaptureFailed(audio.interruption), !tap);
        co_return;
    }

    const ActiveASRProvider provider = m_services->activeSpeechProvider();
    ProcessingHooks hooks;
    hooks.wanted = [self, run] { return self && !self->abandoned(run); };
    hooks.transcribing = [this, provider] {
        m_state.setPhase(RecordingPhase::Kind::transcribing);
        m_transcribingWith = provider;
        // Switched while the service was being built.
        dropWorkOfSwitchedProviders();
    };
    // The correction provider as the correction service is built for it (this frame outlives
    // the hooks' calls).
    std::optional<Correcting> correcting;
    hooks.transcribed = [this, &correcting, duration](const QString &rawText) {
        m_transcribingWith.reset();
        correcting = Correcting{m_services->activeCorrectionProvider(), rawText, duration};
    };
    hooks.correcting = [this, &correcting] {
        m_correcting = correcting;
        // Switched while the service was being built.
        dropWorkOfSwitchedProviders();
    };
    auto processing = processDictation(std::move(audio.samples), audio.sampleRate, *m_services, std::move(hooks));
    const std::optional<ProcessedDictation> outcome = co_await processing;
    if (!outcome || !self || abandoned(run))
        co_return;
    m_transcribingWith.reset();
    m_correcting.reset();
    if (outcome->failure != ProcessedDictation::Failure::none) {
        fail(outcome->error(), !(tap && outcome->failure == ProcessedDictation::Failure::noAudio));
        co_return;
    }

    using Correction = ProcessedDictation::Correction;
    if (outcome->correction != Correction::unavailable || !outcome->unavailableReason)
        m_correctionUnavailableTold.reset();
    switch (outcome->correction) {
    case Correction::unavailable:
        if (outcome->unavailableReason)
            tellCorrectionUnavailable(*outcome->unavailableReason);
        break;
    case Correction::failed:
        logCorrectionFailure(outcome->correctionDescription);
        break;
    case Correction::discarded:
        logLine(QStringLiteral("[Recording] Correction discarded: ") + outcome->discardReason
                + QStringLiteral(", using raw text"));
        break;
    case Correction::off:
    case Correction::applied:
        break;
    }

    auto finishing = finish(outcome->rawText, outcome->correctedText, duration);
    co_await finishing;
}

QCoro::Task<> RecordingCoordinator::finish(QString rawText, std::optional<QString> correctedText, double duration)
{
    QPointer<RecordingCoordinator> self(this);
    // Nothing to say (a tap, a hold over silence): the clipboard and the window are left alone.
    const QString text = correctedText ? *correctedText : rawText;
    if (m_quitting && !text.trimmed().isEmpty()) {
        // Nobody waits for keys in a window any more: the text stays where the user finds it.
        if (m_paster->keepOnClipboard(text))
            logLine(QStringLiteral("[Recording] Quit during the dictation: its text is left on the clipboard"));
        else
            logLine(QStringLiteral("[Recording] Quit during the dictation: the clipboard did not take its text, it is "
                                   "dropped: \"")
                    + loggedText(text) + QStringLiteral("\""));
    } else if (!text.trimmed().isEmpty()) {
        m_state.setPhase(RecordingPhase::Kind::pasting);
        auto pasting = m_paster->paste(text);
        const bool pasted = co_await pasting;
        if (!self)
            co_return;
        if (!pasted) {
            logLine(QStringLiteral("[Recording] Paste returned false, but continuing"));
            // The paster leaves the text on the clipboard when the keystroke does not go, and
            // says why.
            const QString why = m_paster->failureMessage();
            emit failed(why.isEmpty() ? QStringLiteral("The text could not be pasted: it is on the clipboard") : why);
        }
    }
    m_state.setLastResult(RecordingResult{rawText, correctedText, duration});
    m_state.setPhase(RecordingPhase::Kind::ready);
    logLine(QStringLiteral("[Recording] Complete: raw=\"") + loggedText(rawText) + QStringLiteral("\" corrected=\"")
            + (correctedText ? loggedText(*correctedText) : QStringLiteral("nil")) + QStringLiteral("\""));
    settle();
}

} // namespace quillmere

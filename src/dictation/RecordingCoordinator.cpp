#include "dictation/RecordingCoordinator.h"

#include "dictation/AudioCapture.h"
#include "dictation/DictationServices.h"
#include "dictation/Pasting.h"
#include "platform/AppError.h"
#include "platform/Log.h"
#include "providers/ASRService.h"
#include "providers/CorrectionReview.h"
#include "providers/CorrectionService.h"
#include "providers/Resample.h"

#include <QTimer>

#include <utility>

namespace quillmere {

namespace {

constexpr double speechRate = 16000.0;

void logCorrectionFailure(const QString &reason)
{
    logLine(QStringLiteral("[Recording] Correction failed: ") + reason + QStringLiteral(", using raw text"));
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
            (void)m_audioCapture->stopRecording();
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
    logLine(QStringLiteral("[Recording] Started"));
}

void RecordingCoordinator::stopRecording()
{
    if (m_state.phase().kind() != RecordingPhase::Kind::recording) {
        logLine(QStringLiteral("[Recording] Cannot stop: not recording"));
        return;
    }
    stopLevelTimer();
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
    (void)m_audioCapture->stopRecording();
    m_state.setPhase(RecordingPhase::Kind::ready);
}

void RecordingCoordinator::startLevelTimer()
{
    delete m_levelTimer;
    m_levelTimer = new QTimer(this);
    m_levelTimer->setObjectName(QStringLiteral("levelTimer"));
    m_levelTimer->setTimerType(Qt::PreciseTimer);
    m_levelTimer->setInterval(levelInterval);
    connect(m_levelTimer, &QTimer::timeout, this, [this] { m_state.setAudioLevel(m_audioCapture->currentLevel()); });
    m_levelTimer->start();
}

void RecordingCoordinator::stopLevelTimer()
{
    delete m_levelTimer;
    m_levelTimer = nullptr;
    m_state.setAudioLevel(0);
}

void RecordingCoordinator::fail(const RecordingError &error)
{
    logLine(QStringLiteral("[Recording] ") + error.message());
    m_state.setPhase(error);
    scheduleErrorReset();
}

void RecordingCoordinator::scheduleErrorReset()
{
    QTimer::singleShot(errorResetDelay, Qt::PreciseTimer, this, [this] {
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

    CapturedAudio audio = m_audioCapture->stopRecording();
    std::vector<float> samples;
    if (!audio.samples.empty())
        samples = resample(audio.samples, audio.sampleRate, speechRate);
    audio.samples = {};
    if (samples.empty()) {
        fail(RecordingError::noAudioCaptured());
        co_return;
    }

    const ActiveASRProvider provider = m_services->activeSpeechProvider();
    std::unique_ptr<ASRService> speech;
    std::optional<QString> buildFailure;
    try {
        auto building = m_services->speechService();
        speech = co_await building;
    } catch (const std::exception &error) {
        buildFailure = errorMessage(error);
    }
    if (!self)
        co_return;
    if (buildFailure) {
        fail(RecordingError::transcriptionFailed(*buildFailure));
        co_return;
    }

    m_state.setPhase(RecordingPhase::Kind::transcribing);
    m_transcribingWith = provider;
    // Switched while the service was being built.
    dropWorkOfSwitchedProviders();
    if (abandoned(run))
        co_return;

    QString rawText;
    std::optional<QString> failure;
    try {
        // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
        auto transcription = speech->transcribe(std::move(samples));
        rawText = co_await transcription;
    } catch (const std::exception &error) {
        failure = errorMessage(error);
    }
    if (!self || abandoned(run))
        co_return;
    m_transcribingWith.reset();
    speech.reset();
    if (failure) {
        fail(RecordingError::transcriptionFailed(*failure));
        co_return;
    }

    std::optional<QString> correctedText;
    if (m_services->correctionEnabled()) {
        const ActiveLLMProvider correctionProvider = m_services->activeCorrectionProvider();
        auto choosing = m_services->correctionService();
        CorrectionServiceChoice choice = co_await choosing;
        if (!self)
            co_return;
        if (std::unique_ptr<CorrectionService> correction = std::move(choice.service)) {
            m_correcting = Correcting{correctionProvider, rawText, duration};
            // Switched while the service was being built.
            dropWorkOfSwitchedProviders();
            if (abandoned(run))
                co_return;
            std::optional<QString> correctionFailure;
            try {
                auto correcting = correction->correct(rawText);
                correctedText = co_await correcting;
            } catch (const std::exception &error) {
                correctionFailure = errorDescription(error);
            }
            if (!self || abandoned(run))
                co_return;
            m_correcting.reset();
            if (correctionFailure) {
                correctedText.reset();
                logCorrectionFailure(*correctionFailure);
            } else if (const CorrectionReview review = reviewCorrection(rawText, *correctedText); review.discarded) {
                correctedText.reset();
                logLine(QStringLiteral("[Recording] Correction discarded: ") + *review.discarded
                        + QStringLiteral(", using raw text"));
            } else {
                correctedText = review.text;
            }
        } else if (choice.unavailable) {
            logCorrectionFailure(*choice.unavailable);
        }
    }

    auto finishing = finish(rawText, correctedText, duration);
    co_await finishing;
}

QCoro::Task<> RecordingCoordinator::finish(QString rawText, std::optional<QString> correctedText, double duration)
{
    QPointer<RecordingCoordinator> self(this);
    // Nothing to say (a tap, a hold over silence): the clipboard and the window are left alone.
    const QString text = correctedText ? *correctedText : rawText;
    if (!text.trimmed().isEmpty()) {
        m_state.setPhase(RecordingPhase::Kind::pasting);
        auto pasting = m_paster->paste(text);
        const bool pasted = co_await pasting;
        if (!self)
            co_return;
        if (!pasted)
            logLine(QStringLiteral("[Recording] Paste returned false, but continuing"));
    }
    m_state.setLastResult(RecordingResult{rawText, correctedText, duration});
    m_state.setPhase(RecordingPhase::Kind::ready);
    logLine(QStringLiteral("[Recording] Complete: raw=\"") + rawText + QStringLiteral("\" corrected=\"")
            + (correctedText ? *correctedText : QStringLiteral("nil")) + QStringLiteral("\""));
}

} // namespace quillmere

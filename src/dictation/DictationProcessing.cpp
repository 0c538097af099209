#include "dictation/DictationProcessing.h"

#include "dictation/DictationServices.h"
#include "platform/AppError.h"
#include "providers/ASRService.h"
#include "providers/CorrectionReview.h"
#include "providers/CorrectionService.h"
#include "providers/Resample.h"

#include <memory>
#include <utility>

namespace quillmere {

namespace {

constexpr double speechRate = 16000.0;

void call(const std::function<void()> &hook)
{
    if (hook)
        hook();
}

} // namespace

RecordingError ProcessedDictation::error() const
{
    return failure == Failure::noAudio ? RecordingError::noAudioCaptured()
                                       : RecordingError::transcriptionFailed(failureMessage);
}

QCoro::Task<std::optional<ProcessedDictation>> processDictation(std::vector<float> samples, double sampleRate,
                                                                const DictationServices &services,
                                                                ProcessingHooks hooks)
{
    ProcessedDictation outcome;

    std::vector<float> speechSamples;
    if (!samples.empty())
        speechSamples = resample(samples, sampleRate, speechRate);
    samples = {};
    if (speechSamples.empty()) {
        outcome.failure = ProcessedDictation::Failure::noAudio;
        co_return outcome;
    }

    std::unique_ptr<ASRService> speech;
    std::optional<QString> buildFailure;
    try {
        // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
        auto building = services.speechService();
        speech = co_await building;
    } catch (const std::exception &error) {
        buildFailure = errorMessage(error);
    }
    if (!hooks.wanted())
        co_return std::nullopt;
    if (buildFailure) {
        outcome.failure = ProcessedDictation::Failure::speechService;
        outcome.failureMessage = *buildFailure;
        co_return outcome;
    }

    call(hooks.transcribing);
    if (!hooks.wanted())
        co_return std::nullopt;
    std::optional<QString> failure;
    try {
        auto transcription = speech->transcribe(std::move(speechSamples));
        outcome.rawText = co_await transcription;
    } catch (const std::exception &error) {
        failure = errorMessage(error);
    }
    if (!hooks.wanted())
        co_return std::nullopt;
    speech.reset();
    if (failure) {
        outcome.failure = ProcessedDictation::Failure::transcription;
        outcome.failureMessage = *failure;
        co_return outcome;
    }
    if (hooks.transcribed)
        hooks.transcribed(outcome.rawText);

    if (!services.correctionEnabled())
        co_return outcome;
    auto choosing = services.correctionService();
    CorrectionServiceChoice choice = co_await choosing;
    if (!hooks.wanted())
        co_return std::nullopt;
    std::unique_ptr<CorrectionService> correction = std::move(choice.service);
    if (!correction) {
        outcome.correction = ProcessedDictation::Correction::unavailable;
        outcome.unavailableReason = choice.unavailable;
        co_return outcome;
    }
    call(hooks.correcting);
    if (!hooks.wanted())
        co_return std::nullopt;
    QString reply;
    bool corrected = false;
    try {
        auto correcting = correction->correct(outcome.rawText);
        reply = co_await correcting;
        corrected = true;
    } catch (const std::exception &error) {
        outcome.correctionMessage = errorMessage(error);
        outcome.correctionDescription = errorDescription(error);
    }
    if (!hooks.wanted())
        co_return std::nullopt;
    if (!corrected) {
        outcome.correction = ProcessedDictation::Correction::failed;
        co_return outcome;
    }
    const CorrectionReview review = reviewCorrection(outcome.rawText, reply);
    if (review.discarded) {
        outcome.correction = ProcessedDictation::Correction::discarded;
        outcome.discardReason = *review.discarded;
    } else {
        outcome.correction = ProcessedDictation::Correction::applied;
        outcome.correctedText = review.text;
    }
    co_return outcome;
}

} // namespace quillmere

#pragma once
// The processing of one recording, shared by the dictation pipeline and the Diagnostics pane:
// resample to 16 kHz, build the speech service and transcribe, and when correction is on,
// build the correction service, correct and review the reply. Main thread; every service is
// built for this run and dropped at its end. What the caller does around the steps (phases,
// spinners) goes through the hooks; what came of it is returned with the reasons.
#include "dictation/RecordingError.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <functional>
#include <optional>
#include <vector>

namespace quillmere {

class DictationServices;

struct ProcessedDictation {
    // Where the run stopped short of a transcript, and why (the service's message).
    enum class Failure { none, noAudio, speechService, transcription };
    Failure failure = Failure::none;
    QString failureMessage;

    QString rawText;

    // What became of the correction of the transcript.
    enum class Correction {
        off,         // correction is switched off
        unavailable, // on, but no service (unavailableReason says why, when a model failed to load)
        failed,      // the service failed (failureMessage and failureDescription)
        discarded,   // the reply is no correction of the transcript (discardReason)
        applied,     // correctedText is what is pasted
    };
    Correction correction = Correction::off;
    std::optional<QString> correctedText;
    std::optional<QString> unavailableReason;
    QString correctionMessage;     // of a failed correction: the error's message ...
    QString correctionDescription; // ... and its description (kind and detail)
    QString discardReason;

    // The error phase of a dictation that stopped short.
    RecordingError error() const;
};

struct ProcessingHooks {
    // Whether the run's outcome is still wanted; asked after every wait. Once it says no, the
    // run touches nothing more (not the services either) and ends with no outcome.
    std::function<bool()> wanted;
    // The speech service is built; the transcription starts.
    std::function<void()> transcribing;
    // The transcript, before the correction (if any) starts.
    std::function<void(const QString &rawText)> transcribed;
    // The correction service is built; the correction starts.
    std::function<void()> correcting;
};

// The samples at their rate through the services (which must outlive the run unless wanted()
// says no after each wait). Nothing, when given up.
QCoro::Task<std::optional<ProcessedDictation>> processDictation(std::vector<float> samples, double sampleRate,
                                                                const DictationServices &services,
                                                                ProcessingHooks hooks);

} // namespace quillmere

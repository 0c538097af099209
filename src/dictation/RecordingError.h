#pragma once
// The errors a dictation can end in; carried by the error phase of RecordingState.
#include "platform/AppError.h"

#include <QString>

namespace quillmere {

class RecordingError : public AppError {
public:
    enum class Kind {
        audioCaptureFailed,
        transcriptionFailed,
        pasteFailed,
        noModelLoaded,
        modelLoading,
        notRecording,
        noAudioCaptured,
        modelLoadFailed,
    };

    static RecordingError audioCaptureFailed(const QString &message);
    static RecordingError transcriptionFailed(const QString &message);
    static RecordingError pasteFailed(const QString &message);
    static RecordingError noModelLoaded();
    static RecordingError modelLoading();
    static RecordingError notRecording();
    static RecordingError noAudioCaptured();
    // The active on-device speech model failed to load; the loader's message.
    static RecordingError modelLoadFailed(const QString &message);

    Kind kind() const { return m_kind; }
    // The message payload of the cases that carry one; empty otherwise.
    const QString &detail() const { return m_detail; }

    // "Audio capture failed: ..." and the other fixed texts.
    QString message() const override;
    // audioCaptureFailed("...") / modelLoading
    QString caseDescription() const override;
    // Quillmere.RecordingError.audioCaptureFailed("...") / Quillmere.RecordingError.modelLoading
    QString qualifiedDescription() const;

    bool operator==(const RecordingError &other) const
    {
        return m_kind == other.m_kind && m_detail == other.m_detail;
    }

private:
    RecordingError(Kind kind, QString detail) : m_kind(kind), m_detail(std::move(detail)) {}
    static bool hasPayload(Kind kind);

    Kind m_kind;
    QString m_detail;
};

} // namespace quillmere

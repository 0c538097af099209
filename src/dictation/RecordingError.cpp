#include "dictation/RecordingError.h"

namespace quillmere {

RecordingError RecordingError::audioCaptureFailed(const QString &message) { return {Kind::audioCaptureFailed, message}; }
RecordingError RecordingError::transcriptionFailed(const QString &message) { return {Kind::transcriptionFailed, message}; }
RecordingError RecordingError::pasteFailed(const QString &message) { return {Kind::pasteFailed, message}; }
RecordingError RecordingError::noModelLoaded() { return {Kind::noModelLoaded, {}}; }
RecordingError RecordingError::modelLoading() { return {Kind::modelLoading, {}}; }
RecordingError RecordingError::notRecording() { return {Kind::notRecording, {}}; }
RecordingError RecordingError::noAudioCaptured() { return {Kind::noAudioCaptured, {}}; }
RecordingError RecordingError::modelLoadFailed(const QString &message) { return {Kind::modelLoadFailed, message}; }

bool RecordingError::hasPayload(Kind kind)
{
    return kind == Kind::audioCaptureFailed || kind == Kind::transcriptionFailed || kind == Kind::pasteFailed
           || kind == Kind::modelLoadFailed;
}

QString RecordingError::message() const
{
    switch (m_kind) {
    case Kind::audioCaptureFailed: return QStringLiteral("Audio capture failed: ") + m_detail;
    case Kind::transcriptionFailed: return QStringLiteral("Transcription failed: ") + m_detail;
    case Kind::pasteFailed: return QStringLiteral("Paste failed: ") + m_detail;
    case Kind::noModelLoaded: return QStringLiteral("No transcription model loaded");
    case Kind::modelLoading: return QStringLiteral("Models are still loading");
    case Kind::notRecording: return QStringLiteral("Not currently recording");
    case Kind::noAudioCaptured: return QStringLiteral("No audio was captured");
    case Kind::modelLoadFailed: return QStringLiteral("Speech model could not be loaded: ") + m_detail;
    }
    return {};
}

QString RecordingError::caseDescription() const
{
    QString name;
    switch (m_kind) {
    case Kind::audioCaptureFailed: name = QStringLiteral("audioCaptureFailed"); break;
    case Kind::transcriptionFailed: name = QStringLiteral("transcriptionFailed"); break;
    case Kind::pasteFailed: name = QStringLiteral("pasteFailed"); break;
    case Kind::noModelLoaded: name = QStringLiteral("noModelLoaded"); break;
    case Kind::modelLoading: name = QStringLiteral("modelLoading"); break;
    case Kind::notRecording: name = QStringLiteral("notRecording"); break;
    case Kind::noAudioCaptured: name = QStringLiteral("noAudioCaptured"); break;
    case Kind::modelLoadFailed: name = QStringLiteral("modelLoadFailed"); break;
    }
    if (hasPayload(m_kind))
        name += QLatin1Char('(') + debugQuoted(m_detail) + QLatin1Char(')');
    return name;
}

QString RecordingError::qualifiedDescription() const
{
    return QStringLiteral("Quillmere.RecordingError.") + caseDescription();
}

} // namespace quillmere

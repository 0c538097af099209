#pragma once
// Base of the system's own error enumerations. Each area's error type (RecordingError,
// ASRServiceError, ModelRepositoryError, ...) derives from it and is thrown as an exception;
// async tasks pass it through co_await unchanged.
#include <QByteArray>
#include <QString>

#include <exception>

namespace quillmere {

class AppError : public std::exception {
public:
    // The fixed English message a user sees.
    virtual QString message() const = 0;
    // The value's textual form in log lines: the case name, and for a case with a
    // payload the payload's debug form in parentheses, e.g. apiError("HTTP 500: busy").
    virtual QString caseDescription() const = 0;

    const char *what() const noexcept override;

private:
    mutable QByteArray m_what;
};

// The debug form of a text: quoted, with backslash, quote and control characters escaped.
QString debugQuoted(const QString &text);

// The message of any exception: AppError::message(), else what() as UTF-8.
QString errorMessage(const std::exception &error);

// The full form of any exception, for log lines: an AppError's case with its payload, else
// what() as UTF-8.
QString errorDescription(const std::exception &error);

} // namespace quillmere

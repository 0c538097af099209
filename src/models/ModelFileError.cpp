/*
 * Puts a model file failure into words twice: as a sentence, and as the case's name with its
 * values in brackets. The reason is optional, and every wording that uses it also works without
 * one.
 */
#include "models/ModelFileError.h"

namespace quillmere {

QString ModelFileError::message() const
{
    switch (m_case) {
    // The cause first, the path last: a caption cut short still says what went wrong.
    case Case::cannotCreateFolder:
        return causeFirst(QStringLiteral("Could not create folder "));
    case Case::cannotRemove:
        return QStringLiteral("Could not remove ") + m_path;
    case Case::cannotWrite:
        return causeFirst(QStringLiteral("Could not write "));
    case Case::noModelFile:
        return QStringLiteral("No .gguf model file in ") + m_path;
    case Case::changedOnDisk:
        return QStringLiteral("The model file ") + m_path
            + QStringLiteral(" changed on disk since it was loaded and could not be loaded again") + withReason();
    }
    // Each named case returns above. The switch has no default, so a compiler can warn when a new
    // case lacks its text.
    return {};
}

QString ModelFileError::caseDescription() const
{
    const char *name = "";
    switch (m_case) {
    case Case::cannotCreateFolder: name = "cannotCreateFolder"; break;
    case Case::cannotRemove: name = "cannotRemove"; break;
    case Case::cannotWrite: name = "cannotWrite"; break;
    case Case::noModelFile: name = "noModelFile"; break;
    case Case::changedOnDisk: name = "changedOnDisk"; break;
    }
    QString payload = debugQuoted(m_path);
    if (!m_reason.isEmpty())
        payload += QStringLiteral(", ") + debugQuoted(m_reason);
    return QStringLiteral("%1(%2)").arg(QLatin1String(name), payload);
}

QString ModelFileError::causeFirst(const QString &action) const
{
    if (m_reason.isEmpty())
        return action + m_path;
    // With the reason "Disk full" and the path /m this gives "Disk full: could not write /m"; the
    // action loses its capital because it now follows a colon. The action must not be empty, since
    // front() reads its first character.
    return m_reason + QStringLiteral(": ") + action.front().toLower() + action.mid(1) + m_path;
}

QString ModelFileError::withReason() const
{
    return m_reason.isEmpty() ? QString() : QStringLiteral(": ") + m_reason;
}

} // namespace quillmere

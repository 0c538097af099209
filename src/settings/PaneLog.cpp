/*
 * Picks the error text by the exception's dynamic type, so callers can pass any std::exception.
 */
#include "settings/PaneLog.h"

#include "platform/AppError.h"

namespace quillmere {

QString fullErrorDescription(const std::exception &error)
{
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->caseDescription();
    return QString::fromUtf8(error.what());
}

} // namespace quillmere

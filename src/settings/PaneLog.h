#pragma once
// Error text for the panes' log lines.
#include <QString>

#include <exception>

namespace quillmere {

// The error's full form: an AppError's case with its payload, else what() as UTF-8.
QString fullErrorDescription(const std::exception &error);

} // namespace quillmere

#pragma once
// Diagnostic output: one plain line on standard output, flushed at once; every area logs here.
#include <QString>

namespace quillmere {

void logLine(const QString &line);

} // namespace quillmere

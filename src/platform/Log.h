#pragma once
// Diagnostic output: one plain line on standard output, flushed at once; every area logs here.
#include <QString>

namespace quillmere {

void logLine(const QString &line);

// How much of a text from outside the program a log line quotes.
inline constexpr qsizetype loggedTextLimit = 300;

// A text from outside the program (a transcript, a reply, a vendor's body, a name read from a
// file) as log lines quote it: whole up to loggedTextLimit characters, else its first ones
// followed by "…(N characters)" with its whole length; control characters but tabs, line
// breaks among them, as \uXXXX, so that it stays on its line.
QString loggedText(const QString &text);

} // namespace quillmere

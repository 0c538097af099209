#pragma once
// A small process of our own that keeps serving a selection (CLIPBOARD, PRIMARY) which the
// application owns, so that the content stays with the desktop however the application ends
// (a quit, a signal, its X connection closing, a kill): it copies every format from the
// owner, takes the selection over only with a time from before any later owner's (so never
// from one that took it since), serves it (large formats in INCR steps) and exits once the
// server says another client took the selection (a SelectionClear sent by a client is not
// that), or the server goes.
#include <QString>
#include <QtGlobal>

#include <vector>

namespace quillmere::x11 {

// The argument that starts a program in keeper mode: PROGRAM --keep-selection NAME OWNER.
inline constexpr const char *keepSelectionArgument = "--keep-selection";

// The keeper's run (in its own process): the selection named, owned by the window `owner`
// now. Returns the process's exit code.
int keepSelection(const QString &selection, unsigned long owner);

// The executable that runs keepers (the application's own, in keeper mode); none set, no
// keeper is started.
void setSelectionKeeperProgram(const QString &program);

// Starts a keeper for the selection, which the window `owner` of this process holds,
// detached from this process; false when it could not start. With unreadText, requests of
// the focused window stamped up to the keeper's take-over (a busy window's late answer to a
// paste keystroke it has not read yet) get that text rather than the content.
bool startSelectionKeeper(const QString &selection, unsigned long owner, const QString &unreadText = {});

// The process ids of the keepers this process started (tests end the ones still running).
std::vector<qint64> startedSelectionKeepers();

// Runs the keeper when the command line asks for it (a main's first step); false otherwise.
bool runSelectionKeeperIfAsked(int argc, char **argv, int *exitCode);

} // namespace quillmere::x11

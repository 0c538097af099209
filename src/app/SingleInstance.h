#pragma once
// One run per X display and settings. The display decides: the run owns a selection named for
// the application, the screen and its settings, on a connection of its own that the server
// drops (and the selection with it) when the process ends. Beside it, where one can be made,
// a lock file in the user's runtime folder ($XDG_RUNTIME_DIR) held with flock(2): the held
// lock decides, never the pid written in it, so a lock whose holder is gone is taken over.
// claim() says in one line what it did (said()). Main thread, with the application object
// made, before the application is composed; the claim holds while this object lives.
#include <QString>

#include <memory>

namespace quillmere {

class SingleInstance {
public:
    // display: the X display this run pastes on ($DISPLAY); settingsFolder: where its settings
    // live; runtimeFolder: where the lock goes, the user's runtime folder when empty.
    SingleInstance(const QString &display, const QString &settingsFolder, const QString &runtimeFolder = {});
    ~SingleInstance();
    SingleInstance(const SingleInstance &) = delete;
    SingleInstance &operator=(const SingleInstance &) = delete;

    enum class Claim {
        Claimed,  // this is the only run (with or without a lock file: said() tells)
        Running,  // another run holds the display's selection or the lock (runningPid, 0 unknown)
    };
    Claim claim();
    // The one line that says what claim() did.
    QString said() const { return m_said; }
    qint64 runningPid() const { return m_otherPid; }
    QString lockPath() const { return m_path; }
    QString selectionName() const { return m_selectionName; }

    // The display as the server is known by: host (none for this machine) and display number,
    // the screen dropped, so ":1", ":1.0", "unix:1" and "localhost:1" are one display.
    static QString displayIdentity(const QString &display);

    struct Selection;

private:
    enum class FileClaim { Made, TakenOver, Held, NoFile };
    FileClaim claimFile();
    void releaseFile();
    QString heldBy() const;

    QString m_display;
    QString m_path;
    QString m_selectionName;
    int m_fd = -1;
    QString m_before;   // what the lock file said when it was taken over
    QString m_problem;  // why no lock file could be made
    std::unique_ptr<Selection> m_selection;
    qint64 m_otherPid = 0;
    QString m_said;
};

} // namespace quillmere

#pragma once
// One run per X display and settings: a second start finds the first through a lock file in
// the user's runtime folder ($XDG_RUNTIME_DIR) and ends. The lock names the process that holds
// it; one whose owner cannot be read (empty, cut short) or is not a running Quillmere is taken
// over, so it never blocks a start. Where no lock can be made (a read-only or full folder) the
// run goes on without one. Main thread, before the application is composed.
#include <QLockFile>
#include <QString>

#include <memory>

namespace quillmere {

class SingleInstance {
public:
    // display: the X display this run pastes on ($DISPLAY); settingsFolder: where its settings
    // live; runtimeFolder: where the lock goes, the user's runtime folder when empty.
    SingleInstance(const QString &display, const QString &settingsFolder, const QString &runtimeFolder = {});

    enum class Claim {
        Claimed,  // this is the only run
        Running,  // another run holds the lock (runningPid)
        NoLock,   // no lock can be made here (problem says why)
    };
    Claim claim();
    qint64 runningPid() const { return m_otherPid; }
    QString problem() const { return m_problem; }
    QString lockPath() const { return m_path; }

    // The display as the server is known by: host (none for this machine) and display number,
    // the screen dropped, so ":1", ":1.0", "unix:1" and "localhost:1" are one display.
    static QString displayIdentity(const QString &display);

private:
    QString whyNoLock() const;

    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    qint64 m_otherPid = 0;
    QString m_problem;
};

} // namespace quillmere

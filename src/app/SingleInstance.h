#pragma once
// One run per display and settings: a second start finds the first through a lock file in the
// user's runtime folder ($XDG_RUNTIME_DIR) and ends. The lock names the process that holds it;
// one left behind by a process that is gone (a crash, a kill) is taken over, so it never
// blocks a start. Main thread, before the application is composed.
#include <QLockFile>
#include <QString>

#include <memory>

namespace quillmere {

class SingleInstance {
public:
    // display: the X display this run pastes on; settingsFolder: where its settings live.
    SingleInstance(const QString &display, const QString &settingsFolder);
    // True when this is the only run; false when another one holds the lock (runningPid).
    bool claim();
    qint64 runningPid() const { return m_otherPid; }
    QString lockPath() const { return m_path; }

private:
    QString m_path;
    std::unique_ptr<QLockFile> m_lock;
    qint64 m_otherPid = 0;
};

} // namespace quillmere

#pragma once
// Plays a sound file through the sound server in a helper process. Main thread only.
#include <QObject>
#include <QString>

namespace quillmere {

class AudioPlayer : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // Starts playing the file; false with the reason in *error when it cannot start. A file
    // already playing is stopped first.
    virtual bool play(const QString &path, QString *error) = 0;
    // Stops what plays (no finished signal for it).
    virtual void stop() = 0;
    virtual bool isPlaying() const = 0;

signals:
    // The file played to its end (or the player failed on the way: ok false).
    void finished(bool ok);
};

} // namespace quillmere

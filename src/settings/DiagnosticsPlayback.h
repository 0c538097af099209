#pragma once
// One playback of the Diagnostics pane: its player, its temporary file and its time limit.
// The file is removed when the player ends, is stopped or runs past the limit; the object
// then deletes itself. Main thread only.
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QTimer;

namespace quillmere {

class AudioPlayer;

class PlaybackRun : public QObject {
    Q_OBJECT
public:
    // Takes over a player that already plays the file.
    PlaybackRun(std::unique_ptr<AudioPlayer> player, QString file, std::chrono::milliseconds timeout,
                QObject *parent = nullptr);
    ~PlaybackRun() override;

    bool isPlaying() const;
    const QString &file() const { return m_file; }
    // Stops the player and removes the file.
    void stop();

    // "300.0s": the limit as the time-out line writes it.
    static QString secondsText(std::chrono::milliseconds timeout);

private:
    void end();

    std::unique_ptr<AudioPlayer> m_player;
    QString m_file;
    std::chrono::milliseconds m_timeout;
    QTimer *m_limit = nullptr;
    bool m_ended = false;
};

} // namespace quillmere

#pragma once
// Plays a WAV file through the sound server with paplay (pulseaudio-utils), started from
// its fixed path without a shell. Main thread only.
#include "platform/AudioPlayer.h"

class QProcess;

namespace quillmere {

class PaplayPlayer final : public AudioPlayer {
    Q_OBJECT
public:
    explicit PaplayPlayer(QObject *parent = nullptr);
    ~PaplayPlayer() override;

    bool play(const QString &path, QString *error) override;
    void stop() override;
    bool isPlaying() const override;

    // Where paplay is looked for, in order.
    static QString programPath();

private:
    QProcess *m_process = nullptr;
};

} // namespace quillmere

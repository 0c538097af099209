#include "settings/DiagnosticsPlayback.h"

#include "platform/AudioPlayer.h"
#include "platform/Log.h"

#include <QFile>
#include <QLocale>
#include <QTimer>

#include <cmath>

namespace quillmere {

PlaybackRun::PlaybackRun(std::unique_ptr<AudioPlayer> player, QString file, std::chrono::milliseconds timeout,
                         QObject *parent)
    : QObject(parent), m_player(std::move(player)), m_file(std::move(file)), m_timeout(timeout)
{
    connect(m_player.get(), &AudioPlayer::finished, this, [this](bool) { end(); });
    m_limit = new QTimer(this);
    m_limit->setSingleShot(true);
    connect(m_limit, &QTimer::timeout, this, [this] {
        m_player->stop();
        logLine(QStringLiteral("[Diagnostics] Playback timed out after ") + secondsText(m_timeout)
                + QLatin1Char('s'));
        end();
    });
    m_limit->start(m_timeout);
    // A player that ended before we listened still lets the file go at once.
    if (!m_player->isPlaying())
        QTimer::singleShot(0, this, [this] { end(); });
}

PlaybackRun::~PlaybackRun()
{
    if (!m_ended) {
        m_player->stop();
        QFile::remove(m_file);
    }
}

bool PlaybackRun::isPlaying() const
{
    return !m_ended && m_player->isPlaying();
}

void PlaybackRun::stop()
{
    if (m_ended)
        return;
    m_player->stop();
    end();
}

void PlaybackRun::end()
{
    if (m_ended)
        return;
    m_ended = true;
    m_limit->stop();
    QFile::remove(m_file);
    deleteLater();
}

QString PlaybackRun::secondsText(std::chrono::milliseconds timeout)
{
    const double seconds = double(timeout.count()) / 1000.0;
    if (seconds == std::floor(seconds))
        return QString::number(seconds, 'f', 1);
    return QString::number(seconds, 'g', QLocale::FloatingPointShortest);
}

} // namespace quillmere

#pragma once
// The real services of the test session for the pane tests: the sound server (an extra
// virtual source, this process's capture streams), the X server (screenshots).
#include "settings/UiTestSupport.h"
#include "support/async.h"

#include <QCoreApplication>
#include <QDir>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QProcess>
#include <QRegularExpression>
#include <QScreen>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>

#include <cstdlib>

#include <sys/stat.h>
#include <unistd.h>

namespace quillmere::test {

inline bool soundServerAvailable()
{
    return std::getenv("QUILLMERE_TEST_MIC_FIFO") != nullptr;
}

inline bool displayAvailable()
{
    return QGuiApplication::platformName() == QStringLiteral("xcb");
}

inline QString pactl(const QStringList &arguments, bool *ok = nullptr)
{
    QProcess process;
    process.start(QStringLiteral("pactl"), arguments);
    const bool done = process.waitForFinished(10000) && process.exitCode() == 0;
    if (ok)
        *ok = done;
    return QString::fromUtf8(process.readAllStandardOutput()).trimmed();
}

// A second virtual microphone fed through a FIFO of its own, removed again at the end.
class VirtualSource {
public:
    VirtualSource(const QString &name, const QString &description) : m_name(name)
    {
        // The module makes the FIFO itself.
        m_fifo = m_dir.filePath(QStringLiteral("mic.fifo"));
        bool ok = false;
        m_module = pactl({QStringLiteral("load-module"), QStringLiteral("module-pipe-source"),
                          QStringLiteral("source_name=") + name, QStringLiteral("file=") + m_fifo,
                          QStringLiteral("format=s16le"), QStringLiteral("rate=16000"), QStringLiteral("channels=1"),
                          QStringLiteral("source_properties='device.description=\"%1\"'").arg(description)},
                         &ok);
        if (!ok)
            m_module.clear();
    }
    ~VirtualSource()
    {
        if (!m_module.isEmpty())
            pactl({QStringLiteral("unload-module"), m_module});
    }
    bool loaded() const { return !m_module.isEmpty(); }
    const QString &name() const { return m_name; }

private:
    QTemporaryDir m_dir;
    QString m_name;
    QString m_fifo;
    QString m_module;
};

// How many capture streams this process has open on the sound server.
inline int captureStreamsOfThisProcess()
{
    const QString listing = pactl({QStringLiteral("list"), QStringLiteral("source-outputs")});
    const QString mine = QStringLiteral("application.process.id = \"%1\"").arg(QCoreApplication::applicationPid());
    return int(listing.count(mine));
}

} // namespace quillmere::test

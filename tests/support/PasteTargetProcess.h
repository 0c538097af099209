#pragma once
// The X server of the test run, and a text window in a process of its own on it
// (paste_target.cpp) that reports what it receives.
#include "support/async.h"

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <X11/Xlib.h>

#include <cstdlib>

namespace quillmere::test {

inline QString testDisplay()
{
    const char *display = std::getenv("QUILLMERE_TEST_DISPLAY");
    return display ? QString::fromLocal8Bit(display) : QString();
}

class PasteTarget {
public:
    explicit PasteTarget(bool ownClipboard, bool readOnly = false, QStringList args = {})
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        env.insert("QT_QPA_PLATFORM", "xcb");
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                lines << QString::fromUtf8(m_process.readLine()).chopped(1);
        });
        if (ownClipboard)
            args << "--own-clipboard";
        if (readOnly)
            args << "--read";
        m_process.start(QString::fromLocal8Bit(QUILLMERE_PASTE_TARGET), args);
    }
    ~PasteTarget()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Ready once the X server itself has given the window the input focus.
    bool waitReady()
    {
        if (!waitUntil([this] { return lines.contains("ready"); }))
            return false;
        const unsigned long window = windowId();
        Display *display = XOpenDisplay(testDisplay().toLocal8Bit().constData());
        if (!display)
            return false;
        const bool focused = waitUntil([&] {
            Window focus = 0;
            int revert = 0;
            XGetInputFocus(display, &focus, &revert);
            return focus == window;
        });
        XCloseDisplay(display);
        return focused;
    }
    // Its X window id, once it has said it.
    unsigned long windowId() const
    {
        for (const QString &line : lines)
            if (line.startsWith("window:"))
                return line.mid(7).toULong();
        return 0;
    }
    bool waitText(const QString &text) { return waitUntil([&] { return lines.contains("text:" + text); }); }

    QStringList lines;

private:
    QProcess m_process;
};

} // namespace quillmere::test

/*
 * Answers questions about the Linux desktop and starts programs on it. Both input checks run the
 * same short-lived probe of the X server, so the yes-or-no answer and the explanation for the user
 * follow one set of rules. The sound settings likewise have one lookup behind both the
 * availability check and the launch. Nothing is cached: a call looks at the server or at PATH
 * anew.
 */
#include "platform/x11/X11Desktop.h"

#include <QDesktopServices>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>

#include <cstdlib>

namespace quillmere {

namespace {

enum class Access { available, noDisplay, noXInput, noXTest };

// Gives the first thing missing in the order display, XInput, XTest, so a server with neither
// extension yields noXInput.
Access probe(const QString &displayName)
{
    // The bytes stay in a local because constData() points into them while XOpenDisplay reads; a
    // null name makes Xlib use $DISPLAY.
    const QByteArray name = displayName.toLocal8Bit();
    Display *display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return Access::noDisplay;
    Access access = Access::available;
    int opcode = 0, event = 0, error = 0;
    // Goes in as the version wanted and comes back as what the server supports: 2.1 is refused,
    // 2.2 and 3.0 pass.
    int major = 2, minor = 2;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event, &error)
        || XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
        access = Access::noXInput;
    int testEvent = 0, testError = 0, testMajor = 0, testMinor = 0;
    if (access == Access::available && !XTestQueryExtension(display, &testEvent, &testError, &testMajor, &testMinor))
        access = Access::noXTest;
    XCloseDisplay(display);
    return access;
}

} // namespace

bool x11InputAccessAvailable(const QString &displayName)
{
    return probe(displayName) == Access::available;
}

X11Desktop::X11Desktop(QString displayName) : m_displayName(std::move(displayName)) {}

bool X11Desktop::inputAccessAvailable() const
{
    return x11InputAccessAvailable(m_displayName);
}

QString X11Desktop::inputAccessProblem() const
{
    switch (probe(m_displayName)) {
    case Access::available:
        return {};
    case Access::noDisplay:
        if (std::getenv("WAYLAND_DISPLAY"))
            return QStringLiteral("This is a Wayland session without an X server: Quillmere needs an X11 session "
                                  "to watch the hotkey and paste.");
        return QStringLiteral("No X server can be reached: Quillmere needs an X11 session to watch the hotkey "
                              "and paste.");
    case Access::noXInput:
        return QStringLiteral("The X server lacks XInput 2.2, which the hotkey watch needs.");
    case Access::noXTest:
        return QStringLiteral("The X server lacks the XTest extension, which the paste keystroke needs.");
    }
    return {};
}

bool X11Desktop::openFolder(const QString &path)
{
    // A folder name with # or % in it stays intact this way; parsed as a URL it would be cut or
    // decoded.
    return QDesktopServices::openUrl(QUrl::fromLocalFile(path));
}

QStringList X11Desktop::soundSettingsCommand()
{
    struct Candidate {
        const char *program;
        const char *argument;
    };
    static constexpr Candidate candidates[] = {
        {"pavucontrol", nullptr},
        {"gnome-control-center", "sound"},
        {"systemsettings", "kcm_pulseaudio"},
    };
    // The first program found wins: without pavucontrol, a desktop with gnome-control-center gives
    // that program's full path followed by "sound".
    for (const Candidate &candidate : candidates) {
        const QString path = QStandardPaths::findExecutable(QString::fromLatin1(candidate.program));
        if (path.isEmpty())
            continue;
        QStringList command{path};
        if (candidate.argument)
            command << QString::fromLatin1(candidate.argument);
        return command;
    }
    return {};
}

bool X11Desktop::soundSettingsAvailable() const
{
    return !soundSettingsCommand().isEmpty();
}

bool X11Desktop::openSoundSettings()
{
    QStringList command = soundSettingsCommand();
    if (command.isEmpty())
        return false;
    // The head of the list is the program; what remains, possibly nothing, is its arguments.
    const QString program = command.takeFirst();
    return QProcess::startDetached(program, command);
}

} // namespace quillmere

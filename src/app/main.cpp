// Quillmere: push-to-talk dictation from the tray.
#include "app/AppDelegate.h"
#include "app/QuitSignals.h"
#include "app/SingleInstance.h"
#include "platform/x11/X11Connection.h"
#include "platform/x11/X11SelectionKeeper.h"

#include <QApplication>
#include <QIcon>
#include <QStandardPaths>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char **argv)
{
    // Log lines go out whole, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The small process that keeps serving the user's clipboard after this one.
    if (int code = 0; quillmere::x11::runSelectionKeeperIfAsked(argc, argv, &code))
        return code;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--version") == 0) {
            std::printf("Quillmere %s\n", QUILLMERE_VERSION);
            return 0;
        }
    }
    // The hotkey watch and the paste work on X; in a Wayland session that is XWayland. Without
    // a server there is nothing to do: say so before the toolkit gives up in its own words.
    if (!quillmere::x11DisplayReachable()) {
        std::fprintf(stderr,
                     "Quillmere needs an X11 session (or XWayland) to watch the hotkey and paste; no display was "
                     "found at \"%s\".\n",
                     qgetenv("DISPLAY").constData());
        return 1;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    quillmere::x11::setSelectionKeeperProgram(QCoreApplication::applicationFilePath());
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    QApplication::setApplicationVersion(QStringLiteral(QUILLMERE_VERSION));
    // The desktop entry's name, and the installed theme icon with the built-in one as fallback.
    QGuiApplication::setDesktopFileName(QStringLiteral("quillmere"));
    QApplication::setWindowIcon(QIcon::fromTheme(QStringLiteral("quillmere"), QIcon(QStringLiteral(":/icons/quillmere.svg"))));
    // A tray application: no main window, and closing a window never ends the run.
    QApplication::setQuitOnLastWindowClosed(false);

    // A second run would paste every dictation again.
    quillmere::SingleInstance instance(QString::fromLocal8Bit(qgetenv("DISPLAY")),
                                       QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation));
    const quillmere::SingleInstance::Claim claim = instance.claim();
    std::printf("%s\n", qPrintable(instance.said()));
    if (claim == quillmere::SingleInstance::Claim::Running)
        return 0;
    quillmere::quitOnTerminationSignals();

    quillmere::AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &quillmere::AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}

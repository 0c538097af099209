// Quillmere: push-to-talk dictation from the tray.
#include "app/AppDelegate.h"
#include "app/QuitSignals.h"

#include <QApplication>
#include <QTimer>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    // Log lines go out whole, also into a pipe.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The hotkey watch and the paste work on X; in a Wayland session that is XWayland.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Quillmere"));
    QApplication::setOrganizationName(QStringLiteral("Quillmere"));
    // A tray application: no main window, and closing a window never ends the run.
    QApplication::setQuitOnLastWindowClosed(false);
    quillmere::quitOnTerminationSignals();

    quillmere::AppDelegate delegate;
    QTimer::singleShot(0, &delegate, &quillmere::AppDelegate::applicationDidFinishLaunching);
    return app.exec();
}

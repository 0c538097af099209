// The window a dictation pastes into: one focused line edit. It takes the clipboard with a
// known text at start, prints every change of its text as "TEXT:<text>", and answers
// "clipboard" on standard input with "CLIPBOARD:<text>".
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <iostream>
#include <string>
#include <unistd.h>

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QString oldClipboard = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("old clipboard text");

    QLineEdit edit;
    edit.setWindowTitle(QStringLiteral("Paste target"));
    edit.setGeometry(200, 200, 600, 40);
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("TEXT:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    edit.show();
    edit.activateWindow();
    edit.setFocus();
    QApplication::clipboard()->setText(oldClipboard);

    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        std::string line;
        if (!std::getline(std::cin, line)) {
            app.quit();
            return;
        }
        if (line == "clipboard")
            std::printf("CLIPBOARD:%s\n", QApplication::clipboard()->text().toUtf8().constData());
        else if (line == "focus") {
            // The X server hands the focus over a moment later: answer once it is here (or
            // after 10 s without it).
            edit.activateWindow();
            edit.setFocus();
            auto *poll = new QTimer(&app);
            QObject::connect(poll, &QTimer::timeout, [&edit, poll, waited = 0]() mutable {
                const bool focused = edit.hasFocus() && edit.isActiveWindow();
                if (focused || ++waited >= 200) {
                    std::printf("FOCUSED:%d\n", focused ? 1 : 0);
                    std::fflush(stdout);
                    poll->deleteLater();
                }
            });
            poll->start(50);
        }
        std::fflush(stdout);
    });
    // Ready once the window is on screen and the clipboard is ours, asked until both hold.
    auto *ready = new QTimer(&app);
    QObject::connect(ready, &QTimer::timeout, [&edit, ready] {
        const bool exposed = edit.windowHandle() && edit.windowHandle()->isExposed();
        if (!exposed || !QApplication::clipboard()->ownsClipboard())
            return;
        std::printf("READY\n");
        std::fflush(stdout);
        ready->stop();
        ready->deleteLater();
    });
    ready->start(10);
    return app.exec();
}

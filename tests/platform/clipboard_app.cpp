// A stand-in for the application, in a process of its own on $DISPLAY: the real paster over the
// real clipboard, with the application's handling of termination signals and its clipboard
// keeper. Lines on its standard input, done in order: "paste" pastes its first argument (into no
// window: a reader on a connection of its own reads it as the window would) and prints "pasted"
// and then "restored"; "quit" quits as the tray's Quit does; "signal" sends the
// process SIGTERM, as a session that ends does.
#include "app/QuitSignals.h"
#include "dictation/AccessibilityPaster.h"
#include "platform/Keystrokes.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11SelectionKeeper.h"
#include "platform/x11/X11SelectionReader.h"

#include <QApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

class NoWindow : public quillmere::KeystrokeSender {
public:
    ~NoWindow() override
    {
        for (std::thread &reader : m_readers)
            reader.join();
    }
    quillmere::PasteShortcut pasteShortcutForFocusedWindow() override { return quillmere::PasteShortcut::controlV; }
    bool postPaste(quillmere::PasteShortcut) override
    {
        m_readers.emplace_back([] {
            quillmere::x11::SelectionReader reader;
            reader.readText(QStringLiteral("CLIPBOARD"), std::chrono::seconds(5));
        });
        return true;
    }

private:
    std::vector<std::thread> m_readers;
};

} // namespace

int main(int argc, char **argv)
{
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    if (int code = 0; quillmere::x11::runSelectionKeeperIfAsked(argc, argv, &code))
        return code;
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    quillmere::x11::setSelectionKeeperProgram(QCoreApplication::applicationFilePath());
    quillmere::quitOnTerminationSignals();
    const QString text = argc > 1 ? QString::fromUtf8(argv[1]) : QStringLiteral("dictated words");

    quillmere::AccessibilityPaster paster(std::make_unique<quillmere::X11Clipboard>(), std::make_unique<NoWindow>());
    QTimer watch;
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (!paster.restorePending()) {
            std::printf("restored\n");
            watch.stop();
        }
    });
    const auto pasteOnce = [&]() -> QCoro::Task<> {
        co_await paster.paste(text);
        std::printf("pasted\n");
        watch.start(10);
    };
    std::vector<QCoro::Task<>> pastes;
    QByteArray pending;
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char bytes[256];
        const ssize_t n = ::read(STDIN_FILENO, bytes, sizeof bytes);
        if (n <= 0) {
            input.setEnabled(false);
            return;
        }
        pending.append(bytes, n);
        qsizetype end;
        while ((end = pending.indexOf('\n')) >= 0) {
            const QByteArray line = pending.left(end);
            pending.remove(0, end + 1);
            if (line == "paste")
                pastes.push_back(pasteOnce());
            else if (line == "quit")
                QCoreApplication::quit();
            else if (line == "signal")
                ::kill(::getpid(), SIGTERM);
        }
    });
    return app.exec();
}

// A text window in a process of its own for the paste tests (--title NAME names its window).
// With --own-clipboard it first puts a text and a PNG image on the clipboard; with --own-image
// a screen-sized picture (2560x1440, as an image: Qt offers it in its image formats). Prints "ready" once its line edit has the
// keyboard focus (after "window:" and its X window id), then "text:" and the content after
// every change. With --read it shows
// nothing: it reads the clipboard's text once, as a clipboard manager would, prints it after
// "read:" and ends. A line "menu" on its input opens a context menu over the field (a QMenu,
// which grabs the keyboard) that any key closes; it prints "menu:shown" and "menu:hidden".
#include <QApplication>
#include <QBuffer>
#include <QClipboard>
#include <QImage>
#include <QLineEdit>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QSocketNotifier>
#include <QTimer>
#include <QWindow>

#include <cstdio>
#include <unistd.h>

namespace {

// Closes the menu at any key, as a press of the dictation key closes a menu in some styles.
struct CloseOnKey : QObject {
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress)
            static_cast<QMenu *>(watched)->close();
        return false;
    }
};

void say(const char *line)
{
    std::printf("%s\n", line);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.contains("--read")) {
        std::printf("read:%s\n", QGuiApplication::clipboard()->text().toUtf8().constData());
        std::fflush(stdout);
        return 0;
    }
    if (args.contains("--own-clipboard")) {
        auto *mime = new QMimeData;
        mime->setText("old text");
        QImage image(4, 3, QImage::Format_RGB32);
        image.fill(Qt::red);
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        mime->setData("image/png", png);
        QGuiApplication::clipboard()->setMimeData(mime);
    }

    if (args.contains("--own-image")) {
        QImage image(2560, 1440, QImage::Format_RGB32);
        // A screenshot's worth of detail: gradients, and text-like specks in each band of rows
        // (Qt encodes it on each request, so a slow machine must still do that in good time).
        for (int y = 0; y < image.height(); ++y) {
            auto *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const bool speck = (y / 24) % 2 == 0 && (x * 7 + y * 13) % 11 == 0;
                line[x] = speck ? qRgb(20, 20, 20) : qRgb(x % 256, y % 256, 200);
            }
        }
        auto *mime = new QMimeData;
        mime->setImageData(image);
        QGuiApplication::clipboard()->setMimeData(mime);
    }

    QLineEdit edit;
    if (const qsizetype at = args.indexOf("--title"); at >= 0 && at + 1 < args.size())
        edit.setWindowTitle(args.at(at + 1));
    edit.resize(400, 40);
    edit.show();
    edit.activateWindow();
    edit.windowHandle()->requestActivate();
    edit.setFocus();
    QObject::connect(&edit, &QLineEdit::textChanged, [](const QString &text) {
        std::printf("text:%s\n", text.toUtf8().constData());
        std::fflush(stdout);
    });
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        if (edit.hasFocus() && edit.isActiveWindow()) {
            std::printf("window:%llu\n", static_cast<unsigned long long>(edit.winId()));
            std::printf("ready\n");
            std::fflush(stdout);
            poll.stop();
        } else {
            edit.activateWindow();
        }
    });
    poll.start(20);

    QMenu menu(&edit);
    menu.addAction("Undo");
    menu.addAction("Paste");
    CloseOnKey closeOnKey;
    menu.installEventFilter(&closeOnKey);
    QObject::connect(&menu, &QMenu::aboutToHide, [] { say("menu:hidden"); });
    QTimer shown;
    QObject::connect(&shown, &QTimer::timeout, [&] {
        if (menu.isVisible() && menu.windowHandle() && menu.windowHandle()->isExposed()) {
            shown.stop();
            say("menu:shown");
        }
    });
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [&] {
        char line[64] = {};
        const ssize_t got = read(STDIN_FILENO, line, sizeof line - 1);
        if (got <= 0) {
            input.setEnabled(false);
            return;
        }
        if (QByteArray(line).startsWith("menu")) {
            menu.popup(edit.mapToGlobal(QPoint(10, 10)));
            shown.start(20);
        }
    });
    return app.exec();
}

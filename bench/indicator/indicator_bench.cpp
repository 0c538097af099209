// CPU the recording indicator costs while it shows, per mode: the overlay is shown for a
// few seconds and the process's CPU time is divided by the wall time. Prints one JSON line
// per mode. Run on an X server (Xvfb) or with QT_QPA_PLATFORM=offscreen.
#include "statusui/IndicatorView.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <nlohmann/json.hpp>

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>

namespace {

double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
           + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the paint events of the object it filters.
struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            ++paints;
        return false;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 5;
    for (const auto mode : {quillmere::IndicatorMode::recording, quillmere::IndicatorMode::processing}) {
        quillmere::IndicatorView view(/*translucent=*/true);
        view.setMode(mode);
        view.show();
        const auto run = [](int ms) {
            QEventLoop loop;
            QTimer::singleShot(ms, &loop, &QEventLoop::quit);
            loop.exec();
        };
        run(500); // the first frames, before measuring
        const double cpuStart = cpuSeconds();
        QElapsedTimer wall;
        wall.start();
        PaintCounter counter;
        view.installEventFilter(&counter);
        run(seconds * 1000);
        const double cpu = cpuSeconds() - cpuStart;
        const double elapsed = double(wall.elapsed()) / 1000.0;
        nlohmann::json line = {
            {"mode", mode == quillmere::IndicatorMode::recording ? "recording" : "processing"},
            {"wall_s", elapsed},
            {"cpu_s", cpu},
            {"cpu_percent_of_a_core", 100.0 * cpu / elapsed},
            {"frames_per_s", double(counter.paints) / elapsed},
            {"platform", QGuiApplication::platformName().toStdString()},
        };
        std::printf("%s\n", line.dump().c_str());
        view.hide();
    }
    return 0;
}

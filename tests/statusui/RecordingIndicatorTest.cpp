// The shared recording overlay on the offscreen platform: window placement and flags,
// queued order of the three operations, fades, mode switches and what gets painted.
#include "statusui/IndicatorView.h"
#include "statusui/RecordingIndicator.h"
#include "support/async.h"

#include <QApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include <thread>

using namespace quillmere;
using quillmere::test::waitUntil;

namespace {

// Every caller gets the same process-wide object, so the window and the mode carry over between
// tests run in one process. Each access also switches fades off, which is why the fade test holds
// shared() itself: a call here halfway through would cancel its override.
RecordingIndicator &indicator()
{
    RecordingIndicator &i = RecordingIndicator::shared();
    i.setFadesOverride(false);
    return i;
}

// Lets every queued call run.
void drain()
{
    // The nested loop delivers the calls already posted to this thread until the zero timer ends
    // it; the extra pass afterwards picks up events that those calls posted in turn.
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
    QCoreApplication::processEvents();
}

// Leaves the shared overlay hidden for the next test. A window that was never made counts as
// hidden. The assertion returns from this helper only, so the calling test carries on after a
// failure.
void hideNow()
{
    indicator().hide();
    drain();
    ASSERT_TRUE(waitUntil([] { return !indicator().window() || !indicator().window()->isVisible(); }));
}

// The cast is unchecked and relies on the overlay's window being an IndicatorView. Before the
// first show it yields null, hence the ASSERT_NE checks in the tests.
IndicatorView *view()
{
    return static_cast<IndicatorView *>(indicator().window());
}

// Mean colour of the ring 12 to 18 points from the centre, between the symbol and the edge.
QColor glowColour(QWidget *w)
{
    const QImage image = w->grab().toImage().convertToFormat(QImage::Format_ARGB32);
    const qreal dpr = image.devicePixelRatio();
    long r = 0, g = 0, b = 0, n = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            // Pixels are turned into points before measuring from the centre (40, 40) of the
            // 80-point view. At a ratio of 2, pixel (110, 80) is point (55, 40): dx is 15, d2 is
            // 225, between 144 and 324, so it counts.
            const double dx = x / dpr - 40, dy = y / dpr - 40;
            const double d2 = dx * dx + dy * dy;
            if (d2 < 12 * 12 || d2 > 18 * 18)
                continue;
            const QRgb p = image.pixel(x, y);
            r += qRed(p), g += qGreen(p), b += qBlue(p), ++n;
        }
    // The cache key in the name keeps pictures from several calls in one run apart.
    if (const QByteArray dir = qgetenv("QUILLMERE_TEST_ARTIFACTS"); !dir.isEmpty())
        image.save(QString::fromUtf8(dir) + QStringLiteral("/indicator-%1.png").arg(image.cacheKey()));
    return QColor(int(r / n), int(g / n), int(b / n));
}

} // namespace

TEST(RecordingIndicator, ShowProcessingBeforeAnyShowOnlyChangesTheMode)
{
    // The precondition is that nothing in this process has shown the overlay yet; hiding keeps the
    // window object, so it cannot be met again later.
    if (indicator().window())
        GTEST_SKIP() << "needs a fresh process (ctest runs each test alone)";
    indicator().showProcessing();
    drain();
    EXPECT_EQ(indicator().currentMode(), IndicatorMode::processing);
    EXPECT_EQ(indicator().window(), nullptr);

    // The first show must both create the window and take the mode back from processing to
    // recording, in the indicator and in its view alike.
    indicator().show();
    drain();
    ASSERT_NE(view(), nullptr);
    EXPECT_EQ(indicator().currentMode(), IndicatorMode::recording);
    EXPECT_EQ(view()->mode(), IndicatorMode::recording);
    hideNow();
}

TEST(RecordingIndicator, FirstShowPlacesAFloatingOverlayAboveTheBottomCentre)
{
    // No event loop runs between this call and the next check, so a show that did its work
    // directly would be caught.
    indicator().show();
    EXPECT_TRUE(!indicator().window() || !indicator().window()->isVisible())
        << "show must only queue its work";
    drain();
    QWidget *w = indicator().window();
    ASSERT_NE(w, nullptr);
    EXPECT_TRUE(w->isVisible());

    // Expected places are worked out from the available area, not the full screen. For an area of
    // 800 by 600 at the origin the overlay sits at x 360 and y 480, leaving 40 points below it.
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(w->geometry().size(), QSize(80, 80));
    EXPECT_EQ(w->geometry().x() + 40, visible.x() + visible.width() / 2);
    EXPECT_EQ(w->geometry().y() + 80, visible.y() + visible.height() - 40);

    // Together these keep the overlay above other windows without taking keyboard focus or mouse
    // input from them.
    const Qt::WindowFlags flags = w->windowFlags();
    EXPECT_TRUE(flags & Qt::FramelessWindowHint);
    EXPECT_TRUE(flags & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(flags & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(flags & Qt::WindowTransparentForInput);
    EXPECT_TRUE(w->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_DOUBLE_EQ(w->windowOpacity(), 1.0) << "no compositor: shown at once, fully opaque";
    hideNow();
}

TEST(RecordingIndicator, StaysClearOfTheApplicationsWindows)
{
    // A 1920x1080 screen at scale 2.0, with the wizard (500x600 cut to the screen) centred on it.
    const QRect screen(0, 0, 960, 540);
    // Covers x 230 to 730 over the full height, which leaves a strip 230 wide on either side and
    // nothing free at the bottom centre.
    const QRect wizard(230, 0, 500, 540);
    struct Case {
        const char *name;
        QList<QRect> windows;
        QRect expected; // empty: anywhere on the screen clear of the windows
    };
    // The usual spot is x 960 / 2 - 40 = 440 and y 540 - 40 - 80 = 420. Beside the wizard, x is
    // 230 - 80 - 16 = 134, a gap of 16, and y is the wizard's integer centre 269 less 40, so 229.
    const Case cases[] = {
        {"no window: above the bottom centre", {}, QRect(440, 420, 80, 80)},
        {"a window away from the bottom", {QRect(0, 0, 300, 200)}, QRect(440, 420, 80, 80)},
        {"the wizard at 2.0: beside it", {wizard}, QRect(134, 229, 80, 80)},
        {"two windows side by side", {wizard, QRect(0, 300, 230, 240)}, {}},
        {"a window over the whole screen: the bottom centre after all", {screen}, QRect(440, 420, 80, 80)},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const QRect place = RecordingIndicator::placeOnScreen(screen, c.windows);
        if (!c.expected.isEmpty()) {
            EXPECT_EQ(place, c.expected);
            continue;
        }
        EXPECT_TRUE(screen.contains(place));
        for (const QRect &window : c.windows)
            EXPECT_FALSE(window.intersects(place));
    }

    // Placed again at every showing, as the windows are then.
    QWidget window;
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    // Reaches from about 300 to 20 points above the bottom and 150 to each side of the centre, so
    // it covers the usual spot and forces the overlay elsewhere.
    window.setGeometry(visible.center().x() - 150, visible.bottom() - 300, 300, 280);
    window.show();
    indicator().show();
    drain();
    ASSERT_NE(indicator().window(), nullptr);
    EXPECT_FALSE(indicator().window()->geometry().intersects(window.frameGeometry()));
    hideNow();
}

TEST(RecordingIndicator, QueuedCallsTakeEffectInCallOrderFromAnyThread)
{
    // All three calls are queued before the loop turns, so the final state shows whether the last
    // one won. The second batch ends the other way round, with hide.
    indicator().show();
    indicator().hide();
    indicator().show();
    drain();
    ASSERT_NE(indicator().window(), nullptr);
    EXPECT_TRUE(indicator().window()->isVisible());

    indicator().hide();
    indicator().show();
    indicator().hide();
    drain();
    EXPECT_FALSE(indicator().window()->isVisible());

    // The worker is joined before this thread's loop runs again, so both calls have to survive in
    // the queue. It uses shared() directly and so leaves the fades override alone.
    std::thread worker([] {
        RecordingIndicator::shared().show();
        RecordingIndicator::shared().showProcessing();
    });
    worker.join();
    ASSERT_TRUE(waitUntil([] { return indicator().window()->isVisible(); }));
    // The wait may end as soon as show has run; this lets showProcessing take effect before the
    // mode is read.
    drain();
    EXPECT_EQ(indicator().currentMode(), IndicatorMode::processing);
    EXPECT_EQ(view()->mode(), IndicatorMode::processing);
    hideNow();
    EXPECT_EQ(indicator().currentMode(), IndicatorMode::processing) << "hide keeps the mode";
}

TEST(RecordingIndicator, FadesInAndOutWhenComposited)
{
    RecordingIndicator &i = RecordingIndicator::shared();
    i.setFadesOverride(true);
    i.show();
    drain();
    ASSERT_NE(i.window(), nullptr);
    EXPECT_TRUE(i.window()->isVisible());
    EXPECT_LT(i.window()->windowOpacity(), 1.0) << "starts transparent";
    ASSERT_TRUE(waitUntil([&] { return i.window()->windowOpacity() >= 1.0; }));

    i.hide();
    drain();
    EXPECT_TRUE(i.window()->isVisible()) << "fading out, not yet gone";
    ASSERT_TRUE(waitUntil([&] { return !i.window()->isVisible(); }));

    // A show that arrives during a fade-out wins: the overlay stays up.
    i.show();
    ASSERT_TRUE(waitUntil([&] { return i.window()->windowOpacity() >= 1.0; }));
    // Both calls are queued back to back, so the fade-out is overtaken as it begins.
    i.hide();
    i.show();
    drain();
    // Waits for both fade lengths plus 150 ms, by which time a hide left over from the end of the
    // cancelled fade-out would have struck.
    QEventLoop settle;
    QTimer::singleShot(RecordingIndicator::kFadeOutMs + RecordingIndicator::kFadeInMs + 150, &settle,
                       &QEventLoop::quit);
    settle.exec();
    EXPECT_TRUE(i.window()->isVisible());
    EXPECT_DOUBLE_EQ(i.window()->windowOpacity(), 1.0);
    i.setFadesOverride(false);
    hideNow();
}

TEST(RecordingIndicator, ModesPaintBlueBlobsOrAnOrangeSpinner)
{
    indicator().show();
    drain();
    ASSERT_NE(view(), nullptr);
    const QColor recording = glowColour(view());
    // A margin between channels, not an exact colour, leaves room for the blobs' movement; the
    // spinner gets a smaller margin below.
    EXPECT_GT(recording.blue(), recording.red() + 60) << recording.name().toStdString();

    indicator().showProcessing();
    drain();
    const QColor processing = glowColour(view());
    EXPECT_GT(processing.red(), processing.blue() + 25) << processing.name().toStdString();

    // Corners outside the rounded square are not painted dark.
    const QImage image = view()->grab().toImage();
    const QRgb corner = image.pixel(0, 0);
    const QRgb inside = image.pixel(image.width() / 2, 3);
    EXPECT_NE(corner, inside);
    hideNow();
}

TEST(RecordingIndicator, BlobsDriftWhileShownAndRestartFromTheirInitialState)
{
    indicator().show();
    // Going through processing and back makes the last show enter recording afresh.
    indicator().showProcessing();
    indicator().show();
    drain();
    ASSERT_NE(view(), nullptr);
    const int before = view()->retargetCount();
    ASSERT_TRUE(waitUntil([&] { return view()->retargetCount() >= before + 3; }))
        << "new blob targets every 0.08 to 0.2 s";
    bool moved = false;
    for (int b = 0; b < 3; ++b) {
        const auto v = view()->blobValues(b);
        // The tolerance allows for rounding when a value sits right at the end of its range.
        EXPECT_GE(v.scale, 0.85 - 1e-9);
        EXPECT_LE(v.scale, 1.2 + 1e-9);
        EXPECT_GE(v.stretchX, 0.8 - 1e-9);
        EXPECT_LE(v.stretchX, 1.2 + 1e-9);
        // One blob off its starting value is enough, as a single blob may happen to be at 1.0 when
        // read.
        moved = moved || v.scale != 1.0 || v.stretchX != 1.0;
    }
    EXPECT_TRUE(moved);

    indicator().showProcessing();
    indicator().show();
    drain();
    const double initialRotation[3] = {0, 45, 90};
    for (int b = 0; b < 3; ++b) {
        // Exact comparison relies on reading straight after the drain, before the first new target
        // is due at 0.08 s.
        const auto v = view()->blobValues(b);
        EXPECT_DOUBLE_EQ(v.rotation, initialRotation[b]);
        EXPECT_DOUBLE_EQ(v.scale, 1.0);
        EXPECT_DOUBLE_EQ(v.stretchX, 1.0);
    }

    ASSERT_TRUE(view()->animates()) << "on screen it is drawn";
    hideNow();
    const int hidden = view()->retargetCount();
    // No later tick can come: every timer that moves or repaints the blobs is stopped.
    EXPECT_FALSE(view()->animates()) << "a hidden overlay does no work";
    // A drain is shorter than the gap between targets, so the steady count only supports the
    // animates() check above.
    drain();
    EXPECT_EQ(view()->retargetCount(), hidden) << "a hidden overlay does no work";
}

// The recording indicator on a real X server: the compositor check, and a window that stays
// out of the window manager's hands, takes no focus and lets the mouse through.
#include "platform/WindowCompositing.h"
#include "statusui/RecordingIndicator.h"
#include "support/async.h"

#include <QApplication>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <cstdlib>

using namespace quillmere;
using quillmere::test::waitUntil;

namespace {

bool onX()
{
    return QGuiApplication::platformName() == QLatin1String("xcb");
}

// A second client that can own the compositing-manager selection.
struct FakeCompositor {
    Display *display = XOpenDisplay(qgetenv("DISPLAY").constData());
    Window owner = 0;
    Atom selection = 0;

    FakeCompositor()
    {
        selection = XInternAtom(display, ("_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display))).constData(), False);
    }
    ~FakeCompositor()
    {
        release();
        XCloseDisplay(display);
    }
    void claim()
    {
        owner = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
        XSetSelectionOwner(display, selection, owner, CurrentTime);
        XSync(display, False);
    }
    void release()
    {
        if (!owner)
            return;
        XDestroyWindow(display, owner);
        owner = 0;
        XSync(display, False);
    }
};

void drain()
{
    QEventLoop loop;
    QTimer::singleShot(0, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

TEST(IndicatorOnX11, SeesWhetherACompositingManagerRuns)
{
    if (!onX())
        GTEST_SKIP() << "needs the X server that scripts/test starts";
    FakeCompositor compositor;
    EXPECT_FALSE(compositingManagerRunning()) << "the bare test server has no compositor";
    compositor.claim();
    EXPECT_TRUE(compositingManagerRunning());
    compositor.release();
    EXPECT_FALSE(compositingManagerRunning());
}

TEST(IndicatorOnX11, OverlayIsUnmanagedFocusFreeAndMouseTransparent)
{
    if (!onX())
        GTEST_SKIP() << "needs the X server that scripts/test starts";
    QWidget other;
    other.setGeometry(100, 100, 200, 100);
    other.show();
    other.activateWindow();
    waitUntil([&] { return QApplication::activeWindow() == &other; }, std::chrono::seconds(2));

    RecordingIndicator &indicator = RecordingIndicator::shared();
    indicator.setFadesOverride(std::nullopt);
    EXPECT_FALSE(indicator.fades()) << "no compositor: no fades";
    indicator.show();
    drain();
    QWidget *w = indicator.window();
    ASSERT_NE(w, nullptr);
    ASSERT_TRUE(waitUntil([&] { return w->isVisible(); }));
    QApplication::processEvents();

    Display *display = XOpenDisplay(qgetenv("DISPLAY").constData());
    ASSERT_NE(display, nullptr);
    XSync(display, False);
    XWindowAttributes attributes;
    ASSERT_TRUE(XGetWindowAttributes(display, Window(w->winId()), &attributes));
    EXPECT_TRUE(attributes.override_redirect) << "not managed: on every desktop, outside the window cycle";
    EXPECT_EQ(attributes.map_state, IsViewable);
    EXPECT_EQ(attributes.width, 80);
    EXPECT_EQ(attributes.height, 80);
    const QRect visible = QGuiApplication::primaryScreen()->availableGeometry();
    EXPECT_EQ(attributes.x + 40, visible.x() + visible.width() / 2);
    EXPECT_EQ(attributes.y + 80 + 40, visible.y() + visible.height());

    int count = -1, ordering = 0;
    XRectangle *input = XShapeGetRectangles(display, Window(w->winId()), ShapeInput, &count, &ordering);
    EXPECT_EQ(count, 0) << "an empty input shape: clicks go to the window below";
    if (input)
        XFree(input);

    Window focus = 0;
    int revert = 0;
    XGetInputFocus(display, &focus, &revert);
    EXPECT_NE(focus, Window(w->winId())) << "showing takes no focus";
    EXPECT_NE(QApplication::activeWindow(), w);
    XCloseDisplay(display);

    indicator.hide();
    drain();
    EXPECT_FALSE(w->isVisible()) << "no compositor: hidden at once";
}

int main(int argc, char **argv)
{
    // On the test X server when there is one; otherwise the tests skip.
    const QByteArray display = qgetenv("QUILLMERE_TEST_DISPLAY");
    if (!display.isEmpty()) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The wizard at 1.5 scale on a 1280x800 screen with a window manager, walked to the ready
// step by the pointer: the whole frame stays inside the screen's free area and every button
// the walk needs can be clicked. Runs on an X server and window manager of its own (the
// test session's server has no window manager, so no frames).
#include "setup/LocalModelSection.h"
#include "setup/WizardFixture.h"
#include "ui/FocusRing.h"

#include <QApplication>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char **environ;

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Xvfb at 1280x800 and openbox on it, started and stopped by pid.
struct OwnDesktop {
    std::vector<pid_t> pids;
    std::string display;
    std::string problem;

    pid_t spawn(const std::vector<std::string> &argv)
    {
        std::vector<char *> args;
        for (const std::string &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid_t pid = 0;
        if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
            return 0;
        pids.push_back(pid);
        return pid;
    }

    bool start()
    {
        int fds[2];
        if (pipe(fds) != 0)
            return fail("no pipe");
        if (!spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"}))
            return fail("Xvfb cannot start");
        close(fds[1]);
        pollfd wait{fds[0], POLLIN, 0};
        char number[32] = {};
        if (poll(&wait, 1, 20000) <= 0 || read(fds[0], number, sizeof number - 1) <= 0)
            return fail("Xvfb gave no display");
        close(fds[0]);
        display = ":" + std::string(number, std::strcspn(number, "\n"));
        setenv("DISPLAY", display.c_str(), 1);
        if (!spawn({"openbox", "--sm-disable"}))
            return fail("openbox cannot start");
        // Running once it names itself on the root window.
        Display *x = XOpenDisplay(display.c_str());
        if (!x)
            return fail("the X server does not answer");
        const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
        bool managed = false;
        for (int i = 0; i < 200 && !managed; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char *data = nullptr;
            if (XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                   &after, &data) == Success && items > 0)
                managed = true;
            if (data)
                XFree(data);
            if (!managed)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        XCloseDisplay(x);
        return managed || fail("openbox did not take the screen");
    }
    bool fail(const char *why)
    {
        problem = why;
        return false;
    }
    ~OwnDesktop()
    {
        for (auto it = pids.rbegin(); it != pids.rend(); ++it) {
            kill(*it, SIGTERM);
            waitpid(*it, nullptr, 0);
        }
    }
};

OwnDesktop *desktop = nullptr;

// Moves the real pointer onto the widget's centre and clicks there, as a user would: a
// button outside the screen cannot be reached.
void clickByPointer(QWidget *widget)
{
    ASSERT_NE(widget, nullptr);
    Display *x = XOpenDisplay(desktop->display.c_str());
    ASSERT_NE(x, nullptr);
    const qreal ratio = widget->devicePixelRatioF();
    const QPoint centre = widget->mapToGlobal(widget->rect().center());
    XTestFakeMotionEvent(x, -1, int(centre.x() * ratio), int(centre.y() * ratio), CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    XCloseDisplay(x);
    settle();
}

QRect frameOf(QWidget *window)
{
    return window->frameGeometry();
}

} // namespace

TEST(ScaledWizard, AtOnePointFiveOnA1280x800ScreenItFitsAndIsWalkedToTheReadyStepByPointer)
{
    ASSERT_TRUE(desktop && desktop->problem.empty()) << (desktop ? desktop->problem : "no desktop");
    WizardFixture w;
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    w.files.build();
    w.rebuildCoordinator();
    w.desk.grantAll();
    w.open();
    QWidget *window = w.window();
    QScreen *screen = window->screen();
    ASSERT_NEAR(window->devicePixelRatioF(), 1.5, 1e-6);
    const QRect free = screen->availableGeometry();
    ASSERT_LT(free.height(), SetupWindowController::kHeight) << "the screen is lower than the wizard";
    // Framed by the window manager, then fitted inside the free area.
    ASSERT_TRUE(waitUntil([&] { return frameOf(window).top() < window->geometry().top(); }))
        << "no frame: is the window manager running?";
    ASSERT_TRUE(waitUntil([&] { return free.contains(frameOf(window)); }))
        << "frame " << frameOf(window).y() << "+" << frameOf(window).height() << " in " << free.y() << "+"
        << free.height();
    EXPECT_EQ(window->width(), SetupWindowController::kWidth) << "as wide as drawn: the width fits";

    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
    if (!dir.isEmpty()) {
        // The screen, once the server shows the frame and the window drawn: its title bar and
        // its middle are no longer the root window's black.
        const qreal ratio = window->devicePixelRatioF();
        const QRect frame = frameOf(window);
        const QPoint title = (frame.topLeft() + QPoint(frame.width() / 2, 4)) * ratio;
        const QPoint middle = window->geometry().center() * ratio;
        QImage shot;
        EXPECT_TRUE(waitUntil([&] {
            settle();
            shot = screen->grabWindow(0).toImage();
            const auto drawn = [&](QPoint p) { return shot.rect().contains(p) && shot.pixelColor(p) != QColor(Qt::black); };
            return drawn(title) && drawn(middle);
        })) << "the window was never drawn";
        QDir().mkpath(dir + QStringLiteral("/ui"));
        shot.save(dir + QStringLiteral("/ui/wizard-scale-1.5-on-1280x800-whole.png"));
    }

    auto press = [&](const char *name, SetupStep next) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(free.contains(frameOf(window)));
        QPushButton *button = w.button(name);
        ASSERT_TRUE(button && button->isVisible() && button->isEnabled());
        // A click within the double-click time of the last one would be its second half.
        ASSERT_TRUE(waitUntil([&] { return w.view()->takesBarClicks(); }));
        clickByPointer(button);
        ASSERT_TRUE(waitUntil([&] { return w.state().currentStep() == next; }))
            << "still on step " << int(w.state().currentStep());
        settle();
    };
    press("continue", SetupStep::accessibility);
    press("continue", SetupStep::microphone);
    press("continue", SetupStep::speechRecognition);
    // The model row is inside the step, which may scroll: bring it into view, then click it.
    auto *section = w.step()->findChild<LocalModelSection *>();
    ASSERT_TRUE(section && !section->rows().isEmpty());
    QWidget *row = section->rows().first();
    w.view()->stepScroll()->ensureWidgetVisible(row);
    settle();
    clickByPointer(row);
    ASSERT_TRUE(waitUntil([&] { return w.button("continue")->isEnabled(); })) << "the click chose the model";
    press("continue", SetupStep::llmCorrection);
    press("skip", SetupStep::shortcutSetup);
    {
        // The try-it-out's editor has the focus, the step is scrolled to all of it, and the
        // ring goes round all of it.
        SCOPED_TRACE("try it out");
        QWidget *editor = w.find<QWidget>(QStringLiteral("tryItOut"));
        ASSERT_TRUE(waitUntil([&] { return editor->hasFocus() && style::focusRingOverlay(); }));
        settle();
        QWidget *ring = style::focusRingOverlay();
        const QRect ringPlace(ring->mapTo(window, QPoint()), ring->size());
        const QRect editorPlace(editor->mapTo(window, QPoint()), editor->size());
        EXPECT_EQ(editor->visibleRegion().boundingRect(), editor->rect())
            << "the whole editor in view; scrolled " << w.view()->stepScroll()->verticalScrollBar()->value() << " of "
            << w.view()->stepScroll()->verticalScrollBar()->maximum();
        EXPECT_EQ(ring->visibleRegion().boundingRect(), ring->rect()) << "the whole ring in view";
        EXPECT_TRUE(ringPlace.contains(editorPlace))
            << "ring " << ringPlace.height() << " high at " << ringPlace.y() << ", editor " << editorPlace.height()
            << " at " << editorPlace.y();
        if (!dir.isEmpty()) {
            // Once the server shows the scrolled step: the editor's white reaches its foot.
            const qreal ratio = window->devicePixelRatioF();
            const QPoint foot = editor->mapToGlobal(QPoint(editor->width() / 2, editor->height() - 4)) * ratio;
            QImage shot;
            EXPECT_TRUE(waitUntil([&] {
                settle();
                shot = screen->grabWindow(0).toImage();
                return shot.rect().contains(foot) && shot.pixelColor(foot).lightness() > 250;
            }));
            shot.save(dir + QStringLiteral("/ui/wizard-scale-1.5-shortcut-focus-ring-round-the-editor.png"));
        }
    }
    press("continue", SetupStep::ready);
    EXPECT_TRUE(free.contains(frameOf(window)));
    EXPECT_TRUE(w.button("startUsing")->isVisible());
    if (!dir.isEmpty())
        screen->grabWindow(0).save(dir + QStringLiteral("/ui/wizard-scale-1.5-on-1280x800-ready.png"));
}

int main(int argc, char **argv)
{
    bool listing = false;
    for (int i = 1; i < argc; ++i)
        listing = listing || std::strncmp(argv[i], "--gtest_list_tests", 18) == 0;
    OwnDesktop own;
    if (!listing)
        own.start();
    desktop = &own;
    qputenv("QT_SCALE_FACTOR", "1.5");
    qputenv("QT_QPA_PLATFORM", !listing && own.problem.empty() ? "xcb" : "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}

// The setup wizard's window controller: the window it builds, the close alert, and the
// hand-over on completion.
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "setup/SetupState.h"
#include "setup/SetupWindowController.h"
#include "setup/ShellFakes.h"
#include "statusui/ShellFixture.h"
#include "support/async.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Members are built top to bottom, so the files and the state exist before the coordinator and the
// controller that take references to them, and they are destroyed in the reverse order. The three
// callbacks capture this, so a Wizard has to stay where it was built.
struct Wizard {
    ShellFixture files;
    RecordingState state;
    RecordingCoordinator coordinator{state, std::make_unique<SilentCapture>(), std::make_unique<NoPaste>(),
                                     *files.models, *files.settings};
    int registrations = 0;
    int completions = 0;
    int quits = 0;
    SetupWindowController controller{*files.settings, *files.models, coordinator, files.platform, [this] { ++registrations; }};

    Wizard()
    {
        controller.onSetupComplete = [this] { ++completions; };
        // With a counter in place of the real exit, choosing Quit in the alert leaves the test
        // process running.
        controller.terminate = [this] { ++quits; };
    }
};


} // namespace

TEST(SetupWindowController, BuildsNothingUntilShown)
{
    Wizard w;
    EXPECT_EQ(w.controller.window(), nullptr);
    EXPECT_EQ(w.controller.state(), nullptr);
    // The addresses are compared: the controller has to expose the coordinator it was given, not
    // one of its own.
    EXPECT_EQ(&w.controller.recordingCoordinator(), &w.coordinator);
    EXPECT_EQ(w.registrations, 0);
}

TEST(SetupWindowController, ShowsATitledFixedWindowWithoutACloseButton)
{
    Wizard w;
    w.controller.showWindow();
    QWidget *window = w.controller.window();
    ASSERT_NE(window, nullptr);
    ASSERT_NE(w.controller.state(), nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Quillmere Setup"));
    EXPECT_EQ(window->size(), QSize(SetupWindowController::kWidth, SetupWindowController::kHeight));
    EXPECT_EQ(window->width(), 500);
    // Equal minimum and maximum sizes pin the window, so neither the user nor a layout can resize
    // it.
    EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "not resizable";
    const Qt::WindowFlags flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    EXPECT_FALSE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);

    SetupState *state = w.controller.state();
    w.controller.showWindow();
    EXPECT_EQ(w.controller.window(), window) << "a visible wizard is only brought forward";
    EXPECT_EQ(w.controller.state(), state);
    EXPECT_EQ(w.registrations, 0) << "opening registers nothing";
}

TEST(SetupWindowController, ClosingAsksAndNeverClosesTheWindow)
{
    Wizard w;
    w.controller.showWindow();
    QWidget *window = w.controller.window();

    // Built before close(), because the alert runs inside that call: by the time close() returns,
    // the answer has been given and its texts recorded.
    AlertAnswer keepGoing(QStringLiteral("Continue Setup"));
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(keepGoing.seen);
    EXPECT_EQ(keepGoing.text, QStringLiteral("Setup Required"));
    EXPECT_EQ(keepGoing.informative,
              QStringLiteral("Quillmere needs to be set up before you can use it. Do you want to quit?"));
    EXPECT_TRUE(keepGoing.buttons.contains(QStringLiteral("Continue Setup")));
    EXPECT_TRUE(keepGoing.buttons.contains(QStringLiteral("Quit")));
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(w.quits, 0);

    AlertAnswer quit(QStringLiteral("Quit"));
    // Quit refuses the close event as well. The way out is the terminate callback, so the window
    // still exists and only the quit counter moves.
    EXPECT_FALSE(window->close());
    EXPECT_TRUE(quit.seen);
    EXPECT_EQ(w.quits, 1);
    EXPECT_EQ(w.completions, 0) << "completion is reached only through the last step";
    EXPECT_NE(w.controller.window(), nullptr);
}

TEST(SetupWindowController, CompletionClosesDropsAndCallsBackOnce)
{
    Wizard w;
    w.controller.showWindow();
    // A QPointer turns null when its widget is deleted, so it can still be read at the end of the
    // test, after completion has dropped the window.
    QPointer<QWidget> window = w.controller.window();
    auto *start = window->findChild<QPushButton *>(QStringLiteral("startUsing"));
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(start->text(), QStringLiteral("Start Using Quillmere"));
    start->click();
    ASSERT_TRUE(waitUntil([&] { return w.completions == 1; }));
    EXPECT_EQ(w.controller.window(), nullptr);
    EXPECT_EQ(w.controller.state(), nullptr);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr) << "no alert on completion";

    // The wizard is already gone here, so a second completion finds nothing to hand over and the
    // count stays at 1.
    w.controller.completeSetup();
    EXPECT_EQ(w.completions, 1) << "at most once per shown wizard";

    w.controller.showWindow();
    EXPECT_NE(w.controller.window(), nullptr) << "a later show builds a new window";
    EXPECT_NE(w.controller.window(), window.data());
}

// The wizard window as a user meets it: the dots and navigation bar of each step, Continue
// following the step's requirement, the model load before leaving a step, the hotkey
// hand-over, and the welcome, permission and ready steps, with screenshots of each.
#include "support/WindowWait.h"
#include "ui/ElidingComboBox.h"
#include "ui/ErrorCaption.h"
#include "setup/AccessibilityStepView.h"
#include "setup/MicrophoneStepView.h"
#include "setup/ReadyStepView.h"
#include "setup/StepIndicator.h"
#include "setup/WizardFixture.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProcess>
#include <QTest>
#include <gtest/gtest.h>

#include <optional>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Returns the raw bytes of the settings file, for tests that compare it before and after a step.
// The sync comes first so that pending changes are in the file. A file that cannot be opened gives
// an empty array.
QByteArray storedDefaults(ShellFixture &files)
{
    files.defaults.sync();
    QFile file(files.dir.filePath(QStringLiteral("defaults.ini")));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Asks whether the widget would show in its window, so a hidden parent counts but the window's own
// state does not. A null widget counts as not shown.
bool shown(QWidget *w)
{
    return w && w->isVisibleTo(w->window());
}

// Clicks of the real pointer on the widget's centre, as fast as a hand double- or
// triple-clicks (xdotool sends them through the X server's XTest extension).
void clicksByPointer(QWidget *widget, int clicks)
{
    // Qt gives logical coordinates while xdotool takes the X server's pixels: at a ratio of 2 the
    // point (100, 50) becomes (200, 100).
    const QPoint centre = widget->mapToGlobal(widget->rect().center()) * widget->devicePixelRatioF();
    // execute() waits for xdotool to end and returns its exit code, or a negative number when it
    // cannot be run, so a missing tool fails here too. A failure returns from this helper only,
    // not from the calling test.
    ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"),
                                {QStringLiteral("mousemove"), QString::number(centre.x()), QString::number(centre.y()),
                                 QStringLiteral("click"), QStringLiteral("--repeat"), QString::number(clicks),
                                 QStringLiteral("--delay"), QStringLiteral("0"), QStringLiteral("1")}),
              0);
}
void doubleClickByPointer(QWidget *widget)
{
    clicksByPointer(widget, 2);
}

} // namespace

TEST(WizardFrame, EachStepShowsItsOwnButtonsAndTheDotsCountTheSteps)
{
    WizardFixture w;
    w.openOverADownloadedModel();
    // The index checks below rest on the full list: only with all seven steps present does a
    // step's enum value equal its position among the dots.
    ASSERT_EQ(w.state().stepsToShow().size(), 7);
    w.shot(QStringLiteral("wizard-first-step-welcome"));

    // For one step, whether each of the four navigation buttons is to be shown.
    struct Row {
        SetupStep step;
        bool back, skip, cont, start;
    };
    // Skip belongs to the correction step alone, Back starts with the speech step, and on the last
    // step the start button takes the place of Continue. The rows stand in step order because goTo
    // only moves forward.
    const Row rows[] = {
        {SetupStep::welcome, false, false, true, false},
        {SetupStep::accessibility, false, false, true, false},
        {SetupStep::microphone, false, false, true, false},
        {SetupStep::speechRecognition, true, false, true, false},
        {SetupStep::llmCorrection, true, true, true, false},
        {SetupStep::shortcutSetup, true, false, true, false},
        {SetupStep::ready, true, false, false, true},
    };
    // Everything granted once the wizard is open, so every step can be left.
    w.desk.grantAll();
    // Had all this been met before opening, the list would be shorter: met steps are left out, as
    // in the shortcut-first test below.
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    const QRect bar = w.placeOf("navigation");
    for (const Row &row : rows) {
        SCOPED_TRACE(int(row.step));
        w.goTo(row.step);
        // The scripted desktop changed without telling the wizard, so the requirements are read
        // again.
        w.state().refreshRequirements();
        settle();
        EXPECT_EQ(w.placeOf("navigation"), bar) << "the buttons keep their bar; the step keeps its room";
        EXPECT_EQ(shown(w.button("back")), row.back);
        EXPECT_EQ(shown(w.button("skip")), row.skip);
        EXPECT_EQ(shown(w.button("continue")), row.cont);
        EXPECT_EQ(shown(w.button("startUsing")), row.start);
        const StepIndicator *dots = w.view()->stepIndicator();
        EXPECT_EQ(dots->totalSteps(), 7);
        // Positions count from 0, and the dots are filled up to and including the current one: on
        // the microphone step dots 0 to 2 are filled and 3 to 6 are not.
        EXPECT_EQ(dots->currentIndex(), int(row.step));
        for (int position = 0; position < 7; ++position)
            EXPECT_EQ(dots->isDotFilled(position), position <= int(row.step));
    }
    w.shot(QStringLiteral("wizard-last-step-ready"));
}

TEST(WizardFrame, ADoubleClickOnContinueMovesOneStep)
{
    if (!onXServer())
        GTEST_SKIP() << "the X server delivers the pointer's clicks";
    struct Case {
        const char *name;
        SetupStep from, to;
    };
    // These are steps whose Continue moves on at once. The speech step is not among them, as its
    // Continue loads a model first; correction stays off here, so that step has nothing to load.
    const Case cases[] = {
        {"welcome", SetupStep::welcome, SetupStep::accessibility},
        {"correction-off", SetupStep::llmCorrection, SetupStep::shortcutSetup},
        {"shortcut", SetupStep::shortcutSetup, SetupStep::ready},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        // A new wizard for each case, since goTo cannot return to an earlier step and the
        // completion count must start at 0.
        WizardFixture w;
        w.openWithEverythingMet();
        w.state().refreshRequirements(); // every step's Continue is enabled on arrival
        ASSERT_TRUE(quillmere::test::windowExposed(w.window()));
        w.goTo(k.from);
        QPushButton *onward = w.button("continue");
        ASSERT_TRUE(onward->isEnabled());
        // Counting starts before the pointer moves, so no release is missed. The wait below needs
        // both, otherwise the step could be checked before the second click had its chance to do
        // harm.
        DeliveredEvents releases(onward, QEvent::MouseButtonRelease);
        doubleClickByPointer(onward);
        // Both clicks handled: the second release has reached the window.
        ASSERT_TRUE(waitUntil([&] { return releases.count >= 2; }));
        settle();
        EXPECT_EQ(w.state().currentStep(), k.to);
        // Matters most for the case from the shortcut step: the second click falls when the Ready
        // step is already up, and it must not finish the wizard.
        EXPECT_EQ(w.completions, 0);
        w.shot(QStringLiteral("wizard-double-click-continue-from-%1-moves-one-step").arg(QLatin1String(k.name)));
    }
}

// The clicks after the one that moved the wizard take no focus either: the try-it-out's
// editor keeps it, and what is typed into the focus (as a dictation's paste is) lands there.
TEST(WizardFrame, ClicksOnTheCorrectionStepsContinueLeaveTheFocusInTheTryItOut)
{
    if (!onXServer())
        GTEST_SKIP() << "the X server delivers the pointer's clicks and the keys";
    // One click is the plain case; with two and three, the extra clicks arrive after the step has
    // changed and could take the focus from the editor.
    for (const int clicks : {1, 2, 3}) {
        SCOPED_TRACE(clicks);
        WizardFixture w;
        w.openWithEverythingMet();
        w.state().refreshRequirements();
        ASSERT_TRUE(quillmere::test::windowExposed(w.window()));
        w.goTo(SetupStep::llmCorrection);
        QPushButton *onward = w.button("continue");
        DeliveredEvents releases(onward, QEvent::MouseButtonRelease);
        clicksByPointer(onward, clicks);
        // Waits for as many releases as clicks were sent, so the focus is judged only after the
        // last one.
        ASSERT_TRUE(waitUntil([&] { return releases.count >= clicks; }));
        settle();
        ASSERT_EQ(w.state().currentStep(), SetupStep::shortcutSetup);
        auto *editor = w.find<QPlainTextEdit>(QStringLiteral("tryItOut"));
        ASSERT_NE(editor, nullptr);
        EXPECT_EQ(QApplication::focusWidget(), editor);
        // Keys of the real keyboard go to whatever has the focus, as the paste keystroke does.
        DeliveredEvents keys(editor, QEvent::KeyRelease);
        // xdotool names no target window here, so the letters land wherever the focus really is.
        // That makes this a stronger check than asking Qt for its focus widget.
        ASSERT_EQ(QProcess::execute(QStringLiteral("xdotool"), {QStringLiteral("type"), QStringLiteral("--delay"),
                                                              QStringLiteral("20"), QStringLiteral("dictated")}),
                  0);
        // "dictated" has eight letters, so eight key releases mean that the whole word has
        // arrived.
        ASSERT_TRUE(waitUntil([&] { return keys.count >= 8; }));
        settle();
        EXPECT_EQ(editor->toPlainText(), QStringLiteral("dictated"));
        w.shot(QStringLiteral("wizard-%1-clicks-on-correction-continue-text-lands-in-try-it-out").arg(clicks));
    }
}

TEST(WizardFrame, ContinueWaitsForTheAccessibilityPollAndTheTimerStopsWithTheStep)
{
    WizardFixture w;
    w.open();
    w.goTo(SetupStep::accessibility);
    auto *step = qobject_cast<AccessibilityStepView *>(w.step());
    ASSERT_NE(step, nullptr);
    EXPECT_FALSE(w.button("continue")->isEnabled());
    ASSERT_NE(step->pollTimer(), nullptr) << "polling starts when the step comes on screen";
    // With a tick each second, the wait further down has to last longer than that before it sees
    // the change.
    EXPECT_EQ(step->pollTimer()->interval(), 1000);
    EXPECT_TRUE(shown(w.find<QWidget>(QStringLiteral("hint"))));
    // The step shows the desktop's own account of what is wrong rather than a text of its own.
    EXPECT_EQ(w.find<QLabel>(QStringLiteral("hint"))->text(), w.desk.desktop->problem);
    w.shot(QStringLiteral("accessibility-not-granted"));

    // Only the scripted flag changes and no signal is sent, so polling is the one way for the step
    // to find out.
    w.desk.desktop->inputAccess = true;
    // No events are processed between the change and this check, so no tick can have come in
    // between.
    EXPECT_FALSE(w.button("continue")->isEnabled()) << "nothing notices before the next tick";
    ASSERT_TRUE(waitUntil([&] { return w.button("continue")->isEnabled(); }));
    EXPECT_EQ(step->pollTimer(), nullptr) << "the first tick that finds access stops the timer";
    EXPECT_NE(w.window()->findChild<QWidget *>(QStringLiteral("granted")), nullptr);
    w.shot(QStringLiteral("accessibility-granted"));
}

TEST(WizardFrame, LeavingTheAccessibilityStepStopsItsPolling)
{
    WizardFixture w;
    w.open();
    w.goTo(SetupStep::accessibility);
    // A QPointer turns null when its object is deleted. That is what lets the test ask afterwards
    // whether the step is gone, where a plain pointer would dangle.
    QPointer<AccessibilityStepView> step = qobject_cast<AccessibilityStepView *>(w.step());
    ASSERT_NE(step, nullptr);
    QPointer<const QTimer> poll = step->pollTimer();
    ASSERT_NE(poll, nullptr);
    int refreshes = 0;
    // Connected only after the step is open, so refreshes made while arriving are not counted.
    QObject::connect(&w.state(), &SetupState::requirementsChanged, [&] { ++refreshes; });
    // Called on the state directly because Continue is still disabled: access was not granted, so
    // the poll is still running when the step is left.
    w.state().goNext(); // as Continue would once granted
    settle();
    EXPECT_TRUE(step.isNull()) << "a left step is dropped";
    // No tick can come later: the poll timer is gone or stopped.
    EXPECT_TRUE(poll.isNull() || !poll->isActive()) << "the poll outlives its step";
    EXPECT_EQ(refreshes, 0) << "no tick runs while another step is shown";
}

TEST(WizardFrame, TheShortcutFirstListHandsTheHotkeyOverOnEveryArrival)
{
    WizardFixture w;
    w.desk.grantAll();
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    w.files.build();
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    // A key code of -1 means no hotkey is set. It keeps the shortcut step in the list although
    // everything else is met.
    w.files.settings->setHotkeyKeyCode(-1);
    w.rebuildCoordinator();
    w.open();
    ASSERT_EQ(w.state().stepsToShow(), (QList<SetupStep>{SetupStep::shortcutSetup, SetupStep::ready}));
    // The count goes up in the callback that the fixture hands to the controller.
    EXPECT_EQ(w.registrations, 1) << "opening on the shortcut step hands over at once";
    EXPECT_FALSE(shown(w.button("back")));
    EXPECT_TRUE(w.button("continue")->isEnabled()) << "showing the step stores the default key";
    click(w.button("continue"));
    EXPECT_EQ(w.state().currentStep(), SetupStep::ready);
    EXPECT_TRUE(shown(w.button("back")));
    // Arriving at the Ready step hands nothing over; only an arrival at the shortcut step does.
    EXPECT_EQ(w.registrations, 1);
    click(w.button("back"));
    EXPECT_EQ(w.registrations, 2) << "coming back hands over again";
}

TEST(WizardFrame, ContinueOnTheSpeechStepLoadsTheModelFirstAndMovesOnEvenWhenItFails)
{
    WizardFixture w;
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    // The loader waits at this gate, so the test decides when the load ends and can look at the
    // wizard while it is running.
    Gate gate;
    auto loader = std::make_shared<GatedWhisperLoader>(gate);
    // The feature made by the fixture goes first, so two of them never work over the same folder
    // and defaults.
    w.files.models.reset();
    w.files.models = std::make_unique<ModelsFeature>(w.files.modelsBase(), w.files.defaults, smallRegistry(), loader);
    // The coordinator was made over the models just replaced, so it is made again before the
    // wizard opens.
    w.rebuildCoordinator();
    w.open();
    w.goTo(SetupStep::speechRecognition);
    // Chosen only once the step is reached, since a provider that is already set up at opening
    // would take the speech step off the list.
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    w.state().refreshRequirements();
    ASSERT_TRUE(w.button("continue")->isEnabled());

    // The click returns while the loader still waits at the gate, so the loading state can be
    // checked at once, without waiting.
    click(w.button("continue"));
    EXPECT_EQ(w.find<QLabel>(QStringLiteral("continueText"))->text(), QStringLiteral("Loading..."));
    EXPECT_FALSE(w.button("continue")->isEnabled());
    EXPECT_FALSE(w.button("back")->isEnabled());
    EXPECT_TRUE(w.window()->findChild<QWidget *>(QStringLiteral("loadingModel"))->isVisible())
        << "the step shows the load in place of its rows";
    EXPECT_EQ(w.state().currentStep(), SetupStep::speechRecognition);
    w.shot(QStringLiteral("speech-local-loading-model-on-continue"));

    gate.open();
    ASSERT_TRUE(waitUntil([&] { return w.state().currentStep() == SetupStep::llmCorrection; }));
    // Exactly one load: neither its failure nor moving on starts another.
    EXPECT_EQ(loader->loads, 1);
    // The load did fail, so the move to the correction step shows that a failed load does not hold
    // the user back.
    EXPECT_TRUE(w.files.models->transcription().loadingState().isFailed());
    EXPECT_EQ(w.find<QLabel>(QStringLiteral("continueText"))->text(), QStringLiteral("Continue"));
    // The navigation is usable again on the new step after being locked during the load.
    EXPECT_TRUE(w.button("skip")->isEnabled());
}

TEST(WizardFrame, BackSkipAndContinueWithoutALoadWriteNothing)
{
    WizardFixture w;
    w.openWithEverythingMet();
    w.goTo(SetupStep::llmCorrection);
    // Taken after the wizard has been opened and set up, so what that wrote is not counted against
    // the buttons.
    const QByteArray before = storedDefaults(w.files);
    click(w.button("skip"));
    EXPECT_EQ(w.state().currentStep(), SetupStep::shortcutSetup);
    const QByteArray atShortcut = storedDefaults(w.files); // the shortcut step stores its key
    click(w.button("back"));
    EXPECT_EQ(w.state().currentStep(), SetupStep::llmCorrection);
    click(w.button("continue")); // correction is off: on at once, nothing loads
    EXPECT_EQ(w.state().currentStep(), SetupStep::shortcutSetup);
    // Nothing is being set up, and further down the correction model is still idle: with
    // correction off, Continue did not even begin a load.
    EXPECT_FALSE(w.state().isSettingUp());
    EXPECT_EQ(before, atShortcut) << "the stored hotkey was already 61";
    EXPECT_EQ(storedDefaults(w.files), before);
    EXPECT_TRUE(w.files.models->correction().loadingState().isIdle());
}

TEST(WizardFrame, TheReadyStepsMarksFollowTheRequirementsAsTheyAreWhenShown)
{
    WizardFixture w;
    w.openWithEverythingMet();
    w.goTo(SetupStep::shortcutSetup);
    w.state().refreshRequirements();
    ASSERT_TRUE(w.button("continue")->isEnabled());
    // Looks the row up afresh at each use, because the rows may be replaced when the requirements
    // change and a kept pointer could dangle. It gives null when there is no such row, hence the
    // checks before each use.
    auto speechRow = [&]() -> CheckmarkRow * {
        for (CheckmarkRow *row : w.step()->findChildren<CheckmarkRow *>())
            if (row->text().startsWith(QStringLiteral("Speech: ")))
                return row;
        return nullptr;
    };

    // The speech provider goes away in the settings window before Continue.
    w.files.settings->setActiveASRProvider(ActiveASRProvider::none());
    // Continue was enabled by the refresh above, and no refresh follows the change. The Ready step
    // must therefore read the requirements itself on arrival to show the missing provider.
    click(w.button("continue"));
    ASSERT_EQ(w.state().currentStep(), SetupStep::ready);
    settle();
    ASSERT_NE(speechRow(), nullptr);
    EXPECT_EQ(speechRow()->text(), QStringLiteral("Speech: Not configured"));
    EXPECT_FALSE(speechRow()->isComplete()) << "no tick beside a provider that is not there";
    EXPECT_FALSE(w.button("startUsing")->isEnabled());
    w.shot(QStringLiteral("ready-speech-not-configured"));

    // Set again while the step shows: the mark and the button follow.
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    settle();
    ASSERT_NE(speechRow(), nullptr);
    EXPECT_TRUE(speechRow()->isComplete());
    EXPECT_TRUE(w.button("startUsing")->isEnabled());
}

namespace {

// Pixels that differ between two grabs of one widget.
int changedPixels(const QImage &a, const QImage &b)
{
    // Compares the area both pictures share and counts a pixel once, however large its difference.
    // Two grabs of an unchanged widget give 0.
    int changed = 0;
    for (int y = 0; y < qMin(a.height(), b.height()); ++y)
        for (int x = 0; x < qMin(a.width(), b.width()); ++x)
            changed += a.pixel(x, y) != b.pixel(x, y);
    return changed;
}

} // namespace

TEST(WizardFrame, FocusIsPlainlyVisibleAndReturnActivatesTheFocusedButton)
{
    if (!onXServer())
        GTEST_SKIP() << "focus is drawn in an active window of an X server";
    WizardFixture w;
    w.openWithEverythingMet();
    w.goTo(SetupStep::shortcutSetup);
    w.state().refreshRequirements();
    // An inactive window gives no widget the keyboard focus, so without this the focus checks
    // would fail for a reason of their own.
    ASSERT_TRUE(quillmere::test::windowActive(w.window()));
    for (const char *name : {"back", "continue"}) {
        SCOPED_TRACE(name);
        QPushButton *button = w.button(name);
        // Each pass starts from the editor, so the button is surely unfocused in the first
        // picture.
        w.find<QWidget>(QStringLiteral("tryItOut"))->setFocus();
        settle();
        const QImage unfocused = button->grab().toImage();
        // By the keyboard, as a user moves the focus.
        for (int tabs = 0; tabs < 30 && !button->hasFocus(); ++tabs)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        settle();
        // The loop gives up after 30 tabs, so a button the keyboard cannot reach fails here
        // instead of looping on. It also needs the editor to let Tab through, which a
        // QPlainTextEdit does not do by default.
        ASSERT_TRUE(button->hasFocus());
        // Nine tenths of the outline must differ from the unfocused picture: for a button of 100
        // by 30 the outline is 260, so at least 234 pixels.
        const QImage focused = button->grab().toImage();
        // A ring of at least a pixel all round, not a faint dotted box.
        EXPECT_GE(changedPixels(unfocused, focused), 2 * (button->width() + button->height()) * 9 / 10);
        w.shot(QStringLiteral("wizard-focus-on-") + QLatin1String(name));
    }

    w.button("back")->setFocus(Qt::TabFocusReason);
    // By itself a QPushButton answers to Space, and to Return only when it is a default or
    // auto-default button, so this is checked separately.
    QTest::keyClick(w.button("back"), Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return w.state().currentStep() == SetupStep::llmCorrection; }))
        << "Return on the focused Back goes back";
}

// Settings that could not be read at this start are said above every step, with where the old
// file was kept.
TEST(WizardFrame, SaysAboveEveryStepThatTheStoredSettingsCouldNotBeRead)
{
    WizardFixture w;
    // The section header is never closed and stray bytes follow. The next line makes sure that the
    // settings really took the file for unreadable, as otherwise there would be no notice to look
    // for.
    replaceDefaultsFile(w.files, "[General\nhotkeyKeyCode 61\n\x00\x01garbage");
    ASSERT_TRUE(w.files.settings->unreadableFile().has_value());
    w.rebuildCoordinator();
    w.open();
    // Granted after opening, so that the list keeps its steps and the loop sees the notice above
    // each of them.
    w.desk.grantAll();
    for (const SetupStep step : w.state().stepsToShow()) {
        SCOPED_TRACE(int(step));
        w.goTo(step);
        auto *caption = w.find<ErrorCaption>(QStringLiteral("unreadableSettings"));
        ASSERT_NE(caption, nullptr);
        EXPECT_TRUE(caption->isVisible());
        EXPECT_EQ(caption->text(), w.files.settings->unreadableFileCaption());
        // The text alone could match and still leave out the path, so the place where the old file
        // is kept is looked for by itself.
        EXPECT_TRUE(caption->text().contains(w.files.settings->unreadableFile()->keptPath));
        EXPECT_TRUE(shownWholeInView(caption));
        if (step == SetupStep::welcome)
            w.shot(QStringLiteral("wizard-unreadable-settings-welcome"));
    }
}

// A write that does not reach the file is said above the steps whole, however many lines its
// path and reason take, also at a larger font.
TEST(WizardFrame, SaysWholeAboveTheStepsThatTheSettingsCouldNotBeSaved)
{
    // 0 leaves the application's font as it is; 14 sets a larger one, at which the notice takes
    // more room.
    for (const qreal points : {0.0, 14.0}) {
        SCOPED_TRACE(points);
        // Holds the font to put back. The font belongs to the whole application, so a changed one
        // would carry over into later tests.
        std::optional<QFont> before;
        if (points > 0) {
            before = QApplication::font();
            QFont large = *before;
            large.setPointSizeF(points);
            QApplication::setFont(large);
        }
        WizardFixture w;
        // The settings file a link to a folder that is not there: no write reaches it.
        w.files.models.reset();
        // The models go first, then the settings, then the defaults are written out, so nothing
        // still uses the old defaults when they are replaced below.
        w.files.settings.reset();
        w.files.defaults.sync();
        // In a folder as deep as a home's configuration: the notice takes three lines or more.
        const QString folder = w.files.dir.filePath(QStringLiteral("home/a-user-with-a-long-name/.config/Quillmere"));
        ASSERT_TRUE(QDir().mkpath(folder));
        const QString path = folder + QStringLiteral("/defaults.ini");
        // The first argument is where the link leads, the second the link itself. The target's
        // folder does not exist, so opening the file through the link cannot create it.
        ASSERT_TRUE(QFile::link(w.files.dir.filePath(QStringLiteral("a/folder/that/is/not/there/defaults.ini")), path));
        w.files.defaults = UserDefaults::atFile(path);
        // Makes settings and models again, now over the defaults at the linked path.
        w.files.build();
        w.rebuildCoordinator();
        w.open();
        // The number itself is not checked; what counts is that a changed value makes the settings
        // try to write.
        w.files.settings->setHotkeyKeyCode(37);
        settle();
        ASSERT_TRUE(w.files.settings->writeProblem().has_value());
        // The same caption serves for settings that could not be read and for those that could not
        // be saved, hence its name here.
        auto *caption = w.find<ErrorCaption>(QStringLiteral("unreadableSettings"));
        ASSERT_NE(caption, nullptr);
        EXPECT_EQ(caption->text(), w.files.settings->storeNotice());
        // Makes sure that the notice is long enough for the test to mean something: a single line
        // would fit above any step.
        EXPECT_GE(caption->shownLines().size(), 3);
        w.desk.grantAll();
        // The caption found before is used for all the steps, as it belongs to the window and not
        // to the step that is replaced.
        for (const SetupStep step : w.state().stepsToShow()) {
            SCOPED_TRACE(stepName(step));
            w.goTo(step);
            if (step == SetupStep::llmCorrection) {
                // Switching correction on brings up the provider choice, so the step asks for more
                // height and competes with the notice for it.
                click(w.find<QAbstractButton>(QStringLiteral("correctionSwitch")));
                settle();
            }
            EXPECT_TRUE(shownWholeInView(caption));
            if (step == SetupStep::welcome || step == SetupStep::llmCorrection)
                w.shot(QStringLiteral("wizard-settings-not-saved-band-whole-%1%2")
                           .arg(QLatin1String(stepName(step)), points > 0 ? QStringLiteral("-14pt") : QString()));
        }
        // The first pass changed no font and has nothing to put back.
        if (before)
            QApplication::setFont(*before);
    }
}

TEST(WizardFrame, StartUsingClosesWithoutTheQuestionAndCallsBackOnce)
{
    WizardFixture w;
    w.desk.grantAll();
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    w.files.build();
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    w.rebuildCoordinator();
    w.open();
    // Everything was met before opening and the hotkey is left as stored, so only the Ready step
    // remains.
    ASSERT_EQ(w.state().stepsToShow(), QList<SetupStep>{SetupStep::ready});
    QPointer<QWidget> window = w.window();
    click(w.button("startUsing"));
    ASSERT_TRUE(waitUntil([&] { return w.completions == 1; }));
    EXPECT_EQ(w.controller->window(), nullptr);
    // Closing in the middle of the setup may ask a question; finishing it must leave no modal
    // window behind.
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    settle();
    // Checked again after settling, so a second call that comes late is caught as well.
    EXPECT_EQ(w.completions, 1);
}

// Microphone step

TEST(MicrophoneStep, ShowsTheGrantButtonTheNoticeAndTheSoundSettingsWithoutAnInput)
{
    WizardFixture w;
    w.open();
    // The scripted sound server has no default input at this point, which is what the step has to
    // report.
    w.goTo(SetupStep::microphone);
    EXPECT_TRUE(shown(w.button("grantMicrophone")));
    // The sound server is asked off the main thread.
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<QLabel *>(QStringLiteral("deniedNotice")); }));
    EXPECT_TRUE(shown(w.find<QLabel>(QStringLiteral("deniedNotice"))));
    EXPECT_TRUE(shown(w.button("openSoundSettings")));
    EXPECT_FALSE(w.button("continue")->isEnabled());
    w.shot(QStringLiteral("microphone-no-input"));
    click(w.button("openSoundSettings"));
    EXPECT_EQ(w.desk.desktop->soundSettingsOpened, 1);

    click(w.button("grantMicrophone"));
    settle();
    EXPECT_TRUE(shown(w.find<QLabel>(QStringLiteral("deniedNotice")))) << "asking again changes nothing by itself";

    // The step offers the button according to what the desktop says when it is built, so it has to
    // be left and entered again to show the change.
    w.desk.desktop->soundSettings = false;
    w.state().goBack(); // not offered to users here; rebuilds the step
    w.state().goNext();
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<QLabel *>(QStringLiteral("deniedNotice")); }));
    // Lets the step that was left go away, so its button is not found in place of one from the new
    // step.
    settle();
    EXPECT_EQ(w.window()->findChild<QPushButton *>(QStringLiteral("openSoundSettings")), nullptr)
        << "hidden where no sound settings are installed";
}

TEST(MicrophoneStep, GrantingFindsTheInputAndOffersTheDevicesWithSystemDefaultFirst)
{
    WizardFixture w;
    w.desk.audio->devices = {{QStringLiteral("alsa_input.usb-mic"), QStringLiteral("USB Microphone")},
                             {QStringLiteral("fifo_mic"), QStringLiteral("Virtual Microphone")}};
    w.open();
    w.goTo(SetupStep::microphone);
    // Devices were listed from the start, but the requirement is met by a default input, and the
    // grant button is what makes the step look again.
    w.desk.audio->defaultInput = true; // the user plugged a microphone in
    click(w.button("grantMicrophone"));
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<QComboBox *>(QStringLiteral("microphonePicker")); }));
    auto *picker = w.find<QComboBox>(QStringLiteral("microphonePicker"));
    // Two devices and the System Default entry before them, so a device's place in the list is one
    // more than its place among the devices.
    ASSERT_EQ(picker->count(), 3);
    EXPECT_EQ(picker->itemText(0), QStringLiteral("System Default"));
    EXPECT_EQ(picker->itemText(2), QStringLiteral("Virtual Microphone"));
    EXPECT_EQ(picker->currentIndex(), 0);
    EXPECT_TRUE(w.button("continue")->isEnabled());
    w.shot(QStringLiteral("microphone-granted-with-devices"));

    // Sends the signal that a user's choice sends, without moving the picker's current entry. What
    // is stored is the device's identifier, not the name shown.
    picker->activated(2);
    EXPECT_EQ(w.files.settings->selectedDeviceID(), QStringLiteral("fifo_mic"));
    picker->activated(0);
    EXPECT_EQ(w.files.settings->selectedDeviceID(), QString()) << "System Default stores the empty text";

    // A long name shows cut with an ellipsis, whole in the list.
    const QString longName = QStringLiteral("Built-in Audio Analog Stereo with the Long Name of a USB Conference "
                                            "Room Microphone Array");
    w.desk.audio->devices.push_back({QStringLiteral("alsa_input.usb-long"), longName});
    // Stored before the step is entered again, so the new picker opens with the long name
    // selected.
    w.files.settings->setSelectedDeviceID(QStringLiteral("alsa_input.usb-long"));
    w.state().goBack();
    w.state().goNext();
    settle();
    // The picker comes with the devices' answer, asked again on a worker as the step shows.
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<ElidingComboBox *>(QStringLiteral("microphonePicker")); }));
    auto *eliding = w.find<ElidingComboBox>(QStringLiteral("microphonePicker"));
    ASSERT_NE(eliding, nullptr);
    // currentText() is the whole name the picker holds, while shownText() is what is painted and
    // may end in the ellipsis, U+2026.
    EXPECT_EQ(eliding->currentText(), longName);
    EXPECT_TRUE(waitUntil([&] { return eliding->shownText().endsWith(QChar(0x2026)) && eliding->width() <= 300; }))
        << "the layout at the window's width";
    // Repeats the condition just waited for in two parts, so a failure tells which one broke and
    // prints the text.
    EXPECT_TRUE(eliding->shownText().endsWith(QChar(0x2026))) << eliding->shownText().toStdString();
    EXPECT_LE(eliding->width(), 300);
    w.shot(QStringLiteral("microphone-long-device-name"));
}

TEST(MicrophoneStep, GrantedWithoutListedDevicesShowsOnlyTheGrantAndAnUnknownStoredDeviceMatchesNothing)
{
    WizardFixture w;
    w.open();
    w.goTo(SetupStep::microphone);
    // An input exists but no device is listed: the requirement is met all the same, and there is
    // nothing to choose from.
    w.desk.audio->defaultInput = true;
    click(w.button("grantMicrophone"));
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<QWidget *>(QStringLiteral("granted")); }));
    EXPECT_TRUE(w.button("continue")->isEnabled());
    EXPECT_EQ(w.window()->findChild<QComboBox *>(QStringLiteral("microphonePicker")), nullptr);
    w.shot(QStringLiteral("microphone-granted-no-devices"));

    w.files.settings->setSelectedDeviceID(QStringLiteral("gone_mic"));
    w.desk.audio->devices = {{QStringLiteral("fifo_mic"), QStringLiteral("Virtual Microphone")}};
    // Taken after the unknown device is stored and before the step is entered again, so any write
    // made while filling the picker would show.
    const QByteArray before = storedDefaults(w.files);
    w.state().goBack();
    w.state().goNext();
    settle();
    ASSERT_TRUE(waitUntil([&] { return w.window()->findChild<QComboBox *>(QStringLiteral("microphonePicker")); }));
    auto *picker = w.find<QComboBox>(QStringLiteral("microphonePicker"));
    ASSERT_NE(picker, nullptr);
    // -1 is a QComboBox's index for no selection. Falling back to the first entry would make it
    // look as if System Default had been chosen.
    EXPECT_EQ(picker->currentIndex(), -1);
    EXPECT_EQ(storedDefaults(w.files), before) << "nothing is written until the user picks";
}

// Ready step

TEST(ReadyStep, LabelsFollowTheSettings)
{
    ShellFixture f;
    SettingsFeature &s = *f.settings;
    EXPECT_EQ(ReadyStepView::speechProviderLabel(s), QStringLiteral("Not configured"));
    s.setActiveASRProvider(ActiveASRProvider::local());
    EXPECT_EQ(ReadyStepView::speechProviderLabel(s), QStringLiteral("Local (on-device)"));
    // The active provider names an entry that is not in the list, so there is no name to show and
    // the general word stands in.
    s.setActiveASRProvider(ActiveASRProvider::remote(QStringLiteral("removed")));
    EXPECT_EQ(ReadyStepView::speechProviderLabel(s), QStringLiteral("Remote"));
    // The provider is added and made active in one change, so the label finds the entry and can
    // use its name.
    s.mutateASRConfig([](ASRProviderConfig &c) {
        c.remoteProviders.append(RemoteASRProvider(QStringLiteral("p"), QStringLiteral("My Whisper"),
                                                   RemoteASRProviderType::openai));
        c.activeProvider = ActiveASRProvider::remote(QStringLiteral("p"));
    });
    EXPECT_EQ(ReadyStepView::speechProviderLabel(s), QStringLiteral("My Whisper"));

    struct Case {
        const char *name;
        bool enabled;
        ActiveLLMProvider active;
        const char *label;
    };
    // Correction counts only when it is switched on and also has a provider; either one missing
    // gives "Disabled". A remote provider that is gone still counts as remote.
    const Case cases[] = {
        {"enabled without provider", true, ActiveLLMProvider::none(), "Disabled"},
        {"disabled with a local model", false, ActiveLLMProvider::local(), "Disabled"},
        {"enabled, local", true, ActiveLLMProvider::local(), "Local (on-device)"},
        {"enabled, remote gone", true, ActiveLLMProvider::remote("x"), "Remote"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        s.setCorrectionEnabled(c.enabled);
        s.mutateLLMConfig([&](LLMProviderConfig &config) { config.activeProvider = c.active; });
        EXPECT_EQ(ReadyStepView::correctionLabel(s), QString::fromUtf8(c.label));
        // The correction row is the last one. It is given an empty status, so its mark has to come
        // from the settings, and it is ticked for every label but "Disabled".
        EXPECT_EQ(ReadyStepView::summaryRows({}, s).last().isComplete, QString::fromUtf8(c.label) != "Disabled");
    }
}

TEST(ReadyStep, HotkeyLabelsAndTheChecklistInBothStates)
{
    struct Case {
        qint64 code;
        const char *label;
    };
    // The three kinds of label: no key, a key with a known name, and a key without one, which
    // shows its number, so 57 gives "Key 57".
    for (const Case &c : {Case{-1, "None"}, Case{61, "Right Alt"}, Case{57, "Key 57"}}) {
        ShellFixture f;
        f.settings->setHotkeyKeyCode(c.code);
        // The fourth flag is the hotkey's, and it follows the code: false for -1, true for 61 and
        // 57.
        const RequirementsStatus partial{true, false, false, c.code >= 0};
        const auto rows = ReadyStepView::summaryRows(partial, *f.settings);
        ASSERT_EQ(rows.size(), 5);
        EXPECT_EQ(rows[3].text, QStringLiteral("Hotkey: ") + QString::fromUtf8(c.label));
        EXPECT_EQ(rows[3].isComplete, c.code >= 0);
        // Built on its own, without a wizard around it, from the same status and settings as the
        // rows.
        ReadyStepView view(partial, *f.settings);
        EXPECT_EQ(view.findChild<QLabel *>(QStringLiteral("footer"))->text(),
                  QStringLiteral("Press ") + QString::fromUtf8(c.label) + QStringLiteral(" to start dictating."));
    }

    WizardFixture w;
    w.files.markWhisperDownloaded(QStringLiteral("tiny"));
    w.files.build();
    w.files.settings->setActiveASRProvider(ActiveASRProvider::local());
    w.rebuildCoordinator();
    // Only the microphone is granted; input access is still missing, so the first picture shows a
    // partly ticked list.
    w.desk.audio->defaultInput = true;
    w.open();
    w.goTo(SetupStep::ready);
    w.shot(QStringLiteral("ready-partial-checklist"));
    w.desk.desktop->inputAccess = true;
    w.files.settings->setCorrectionEnabled(true);
    w.files.settings->mutateLLMConfig([](LLMProviderConfig &c) { c.activeProvider = ActiveLLMProvider::local(); });
    // The scripted desktop sends no signal when access is granted, so the wizard is told to look
    // again while the Ready step is showing.
    w.state().refreshRequirements();
    settle();
    // Fetched after the refresh has settled, so these are the rows now on screen.
    QList<CheckmarkRow *> rows = w.step()->findChildren<CheckmarkRow *>();
    ASSERT_EQ(rows.size(), 5);
    for (CheckmarkRow *row : rows)
        EXPECT_TRUE(row->isComplete()) << row->text().toStdString();
    w.shot(QStringLiteral("ready-full-checklist"));
}

// The wizard by the keyboard alone and under the wheel: the focus on each step's first
// control, a plain ring around whatever has it, model rows picked with Space and moved
// between with the arrows, a walk to the end with key presses only, a new step opened at
// its top, and the wheel over an unfocused picker scrolling the step instead.
#include "support/WindowWait.h"
#include "setup/LocalModelSection.h"
#include "setup/ProviderStepFixture.h"
#include "setup/SpeechRecognitionStepView.h"
#include "setup/WizardFixture.h"
#include "ui/HotkeyRecorder.h"
#include "ui/SwitchControl.h"
#include "ui/SymbolButton.h"

#include <QComboBox>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

ModelRow *modelRow(WizardFixture &w, int i)
{
    return w.step()->findChild<LocalModelSection *>()->rows().at(i);
}

bool reaches(WizardFixture &w, SetupStep step)
{
    return waitUntil([&] { return w.state().currentStep() == step; }, std::chrono::seconds(20));
}

// A wheel notch down over the widget, as the pointer sends it.
void wheelDown(QWidget *widget)
{
    const QPointF at = QRectF(widget->rect()).center();
    QWheelEvent notch(at, widget->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QApplication::sendEvent(widget, &notch);
    settle();
}

} // namespace

TEST(KeyboardWizard, IsWalkedToItsEndByKeysAloneWithTheFocusPlainlyShown)
{
    if (!onXServer())
        GTEST_SKIP() << "the focus is drawn in an active window of an X server";
    WizardFixture w;
    w.desk.grantAll();
    w.openOverADownloadedModel();
    ASSERT_TRUE(quillmere::test::windowActive(w.window()));
    ASSERT_EQ(w.state().stepsToShow().size(), 7);

    // Welcome: Continue has the focus, so Return goes on.
    EXPECT_TRUE(w.button("continue")->hasFocus());
    w.shot(QStringLiteral("wizard-welcome-continue-focused"));
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(reaches(w, SetupStep::accessibility));
    for (const SetupStep next : {SetupStep::microphone, SetupStep::speechRecognition}) {
        EXPECT_TRUE(w.button("continue")->hasFocus()) << "granted: the way on has the focus";
        pressKey(Qt::Key_Return);
        ASSERT_TRUE(reaches(w, next));
    }

    // Speech: the picker first; the model on disk shows ticked and is the choice.
    EXPECT_TRUE(w.find<QComboBox>(QStringLiteral("providerPicker"))->hasFocus());
    EXPECT_TRUE(w.button("continue")->isEnabled()) << "no click needed on the ticked row";
    ModelRow *tiny = modelRow(w, 0);
    ModelRow *base = modelRow(w, 1);
    ASSERT_TRUE(tiny->state().isDownloaded && tiny->state().isActive);
    pressKey(Qt::Key_Tab);
    EXPECT_TRUE(focusRingAround(tiny));
    w.shot(QStringLiteral("speech-step-row-focused"));
    pressKey(Qt::Key_Down);
    EXPECT_TRUE(focusRingAround(base)) << "the arrow moves to the row below";
    pressKey(Qt::Key_Space);
    EXPECT_TRUE(tiny->state().isActive) << "a row not on disk cannot be picked";
    pressKey(Qt::Key_Tab);
    EXPECT_TRUE(focusRingAround(base->downloadButton()));
    w.shot(QStringLiteral("speech-step-download-focused"));
    pressKey(Qt::Key_Tab, Qt::ShiftModifier);
    pressKey(Qt::Key_Up);
    EXPECT_TRUE(tiny->hasFocus());
    pressKey(Qt::Key_Space);
    EXPECT_TRUE(w.files.settings->asrConfig().activeProvider.isLocal());
    ASSERT_TRUE(tabTo(w.button("continue")));
    pressKey(Qt::Key_Return); // loads the model (this fixture's fails) and goes on
    ASSERT_TRUE(reaches(w, SetupStep::llmCorrection));

    // Correction: the switch first, toggled by Space.
    auto *correction = w.find<SwitchControl>(QStringLiteral("correctionSwitch"));
    EXPECT_TRUE(focusRingAround(correction));
    pressKey(Qt::Key_Space);
    EXPECT_TRUE(correction->isChecked());
    w.shot(QStringLiteral("correction-step-switch-focused"));
    pressKey(Qt::Key_Space);
    EXPECT_FALSE(correction->isChecked());
    ASSERT_TRUE(tabTo(w.button("continue")));
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(reaches(w, SetupStep::shortcutSetup));

    // Shortcut: the try-it-out box first; the recorder one stop back, and Escape gives up.
    EXPECT_TRUE(w.find<QWidget>(QStringLiteral("tryItOut"))->hasFocus());
    auto *recorder = w.find<HotkeyRecorderView>(QStringLiteral("hotkeyRecorder"));
    ASSERT_TRUE(tabTo(recorder));
    EXPECT_TRUE(focusRingAround(recorder));
    pressKey(Qt::Key_Space);
    EXPECT_TRUE(recorder->isRecording());
    w.shot(QStringLiteral("shortcut-step-recorder-focused"));
    pressKey(Qt::Key_Escape);
    EXPECT_FALSE(recorder->isRecording());
    EXPECT_EQ(w.files.settings->hotkeyKeyCode(), 61) << "the key stays";
    ASSERT_TRUE(tabTo(w.button("continue")));
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(reaches(w, SetupStep::ready));

    EXPECT_TRUE(w.button("startUsing")->hasFocus());
    w.shot(QStringLiteral("wizard-ready-start-focused"));
    pressKey(Qt::Key_Return);
    EXPECT_TRUE(waitUntil([&] { return w.completions == 1; }));
}

TEST(KeyboardWizard, TheMicrophoneStepOpensWithTheFocusOnItsPicker)
{
    if (!onXServer())
        GTEST_SKIP() << "the focus is drawn in an active window of an X server";
    WizardFixture w;
    w.desk.audio->devices = {{QStringLiteral("usb-mic"), QStringLiteral("USB Microphone")}};
    w.openWithEverythingMet();
    w.state().refreshRequirements();
    ASSERT_TRUE(quillmere::test::windowActive(w.window()));
    w.goTo(SetupStep::accessibility);
    ASSERT_TRUE(tabTo(w.button("continue")));
    pressKey(Qt::Key_Return);
    ASSERT_TRUE(reaches(w, SetupStep::microphone));
    // The devices are asked on a worker: the picker comes with their answer, and takes the focus.
    QComboBox *picker = nullptr;
    ASSERT_TRUE(waitUntil([&] { return (picker = w.find<QComboBox>(QStringLiteral("microphonePicker"))); }));
    EXPECT_TRUE(waitUntil([&] { return picker->hasFocus(); }));
    EXPECT_TRUE(focusRingAround(picker));
    w.shot(QStringLiteral("microphone-step-opens-picker-focused"));
    // A redraw of the step (the requirements looked at again) keeps it there.
    w.state().refreshRequirements();
    settle();
    EXPECT_TRUE(w.find<QComboBox>(QStringLiteral("microphonePicker"))->hasFocus());
}

TEST(KeyboardWizard, ReturnOnAFocusedDownloadButtonPressesItAsSpaceDoes)
{
    if (!onXServer())
        GTEST_SKIP() << "the focus is drawn in an active window of an X server";
    for (const Qt::Key key : {Qt::Key_Space, Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key);
        ProviderStepFixture<SpeechRecognitionStepView, SetupStep::speechRecognition> s;
        s.servers.refuseDownloads();
        s.desk.grantAll();
        s.open();
        ASSERT_TRUE(quillmere::test::windowActive(s.window()));
        auto *section = s.step()->findChild<LocalModelSection *>();
        ASSERT_FALSE(section->rows().isEmpty());
        ModelRow *row = section->rows().at(0);
        ASSERT_FALSE(row->state().isDownloaded);
        QSignalSpy requested(section, &LocalModelSection::downloadRequested);
        ASSERT_TRUE(tabTo(row->downloadButton()));
        EXPECT_TRUE(focusRingAround(row->downloadButton()));
        if (key == Qt::Key_Return)
            s.shot(QStringLiteral("speech-step-download-button-focused-before-return"));
        pressKey(key);
        ASSERT_TRUE(waitUntil([&] { return requested.size() == 1; })) << "the button was not pressed";
        EXPECT_EQ(requested.at(0).at(0).toString(), row->state().id);
    }
}

TEST(KeyboardWizard, ANewStepOpensAtItsTop)
{
    WizardFixture w;
    w.openWithEverythingMet();
    w.window()->setFixedHeight(420); // lower than the provider steps need
    w.goTo(SetupStep::speechRecognition);
    QScrollBar *bar = w.view()->stepScroll()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0; })) << "the step scrolls";
    bar->setValue(bar->maximum());
    w.files.settings->setCorrectionEnabled(true); // the correction step opens with its providers shown: taller too
    w.state().goNext();
    settle();
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), 0) << "the correction step starts at its top";
}

TEST(KeyboardWizard, TheWheelOverAnUnfocusedPickerScrollsTheStepAndChangesNothing)
{
    WizardFixture w;
    w.openWithEverythingMet();
    w.window()->setFixedHeight(420);
    w.goTo(SetupStep::speechRecognition);
    QScrollBar *bar = w.view()->stepScroll()->verticalScrollBar();
    ASSERT_TRUE(waitUntil([&] { return bar->maximum() > 0; }));
    auto *picker = w.find<QComboBox>(QStringLiteral("providerPicker"));
    EXPECT_EQ(picker->focusPolicy(), Qt::StrongFocus) << "the wheel gives it no focus";
    w.button("continue")->setFocus();
    const int before = picker->currentIndex();
    const ActiveASRProvider active = w.files.settings->asrConfig().activeProvider;
    wheelDown(picker);
    EXPECT_EQ(picker->currentIndex(), before);
    EXPECT_EQ(w.files.settings->asrConfig().activeProvider, active);
    EXPECT_GT(bar->value(), 0) << "the step scrolled instead";
    w.shot(QStringLiteral("speech-step-wheel-over-unfocused-picker"));

    // Focused, the picker takes the wheel as before.
    picker->setFocus();
    bar->setValue(0);
    wheelDown(picker);
    EXPECT_NE(picker->currentIndex(), before);
    EXPECT_EQ(bar->value(), 0);
}

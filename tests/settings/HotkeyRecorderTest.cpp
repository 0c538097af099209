// The hotkey recorder fed with the native key events Qt delivers on X11: which keys end a
// recording with which code, what other keys do, and what ends recording without a key.
#include "support/WindowWait.h"
#include "ui/HotkeyRecorder.h"
#include "settings/UiTestSupport.h"

#include <QKeyEvent>
#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// Counts the key events that reach the host, i.e. that the recorder passed on.
struct KeyCounter : QObject {
    int keys = 0;
    // Qt offers a key event that a widget ignores to its parent, here the window this filter sits
    // on. A count of 0 therefore means the recorder accepted the event.
    bool eventFilter(QObject *, QEvent *event) override
    {
        if (event->type() == QEvent::KeyPress || event->type() == QEvent::KeyRelease)
            ++keys;
        // False lets the event go on to the window as usual; the filter only counts.
        return false;
    }
};

struct Host {
    // What the callbacks write outlives the window, whose closing still moves the focus.
    KeyCounter counter;
    int beeps = 0;
    QList<std::pair<qint64, QString>> recorded;
    QList<bool> recordingChanges;
    QWidget window;
    // The layout gives both widgets to the window, which deletes them. A test may also delete one
    // earlier, since a child takes itself off its parent's list.
    HotkeyRecorderView *recorder = new HotkeyRecorderView;
    QLineEdit *other = new QLineEdit;

    Host()
    {
        auto *layout = new QVBoxLayout(&window);
        layout->addWidget(recorder);
        layout->addWidget(other);
        recorder->setFixedSize(200, 40);
        // Replaces the recorder's beep with a count, so a test can tell a refused key from one
        // that is silently dropped.
        recorder->beep = [this] { ++beeps; };
        window.installEventFilter(&counter);
        QObject::connect(recorder, &HotkeyRecorderView::keyRecorded,
                         [this](qint64 code, const QString &label) { recorded.append({code, label}); });
        // Keeps each signal, repeated values too, so a test can check the exact sequence and not
        // just the last state.
        QObject::connect(recorder, &HotkeyRecorderView::recordingChanged,
                         [this](bool on) { recordingChanges.append(on); });
        window.show();
        window.activateWindow();
        EXPECT_TRUE(quillmere::test::windowExposed(&window));
        // A widget has the keyboard focus only in the active window, so the focus checks in the
        // tests depend on this having worked.
        QApplication::setActiveWindow(&window);
        EXPECT_TRUE(quillmere::test::windowActive(&window));
    }

    void clickRecorder() { QTest::mouseClick(recorder, Qt::LeftButton); }

    // A key event as the X11 platform plugin builds it: the keysym as native virtual key.
    void key(QEvent::Type type, int qtKey, quint32 keysym, const QString &text = {})
    {
        // The keysym is what tells left from right: both Shift keys come as Qt::Key_Shift, with
        // 0xffe1 for the left one and 0xffe2 for the right.
        QKeyEvent event(type, qtKey, Qt::NoModifier, 0, keysym, 0, text);
        // Delivered straight to the recorder, whatever has the focus, and handled before this
        // returns, so a test can check the outcome on its next line.
        QApplication::sendEvent(recorder, &event);
    }
    void press(int qtKey, quint32 keysym, const QString &text = {}) { key(QEvent::KeyPress, qtKey, keysym, text); }
    void release(int qtKey, quint32 keysym) { key(QEvent::KeyRelease, qtKey, keysym); }
};

} // namespace

TEST(HotkeyRecorder, EachAcceptedModifierEndsTheRecordingWithItsCode)
{
    struct Case {
        int qtKey;
        quint32 keysym;
        qint64 code;
        const char *label;
    };
    const Case cases[] = {
        {Qt::Key_Super_R, 0xffec, 54, "Right Super"}, {Qt::Key_Super_L, 0xffeb, 55, "Left Super"},
        {Qt::Key_Shift, 0xffe1, 56, "Left Shift"},    {Qt::Key_Alt, 0xffe9, 58, "Left Alt"},
        {Qt::Key_Control, 0xffe3, 59, "Left Control"}, {Qt::Key_Shift, 0xffe2, 60, "Right Shift"},
        {Qt::Key_Alt, 0xffea, 61, "Right Alt"},       {Qt::Key_Control, 0xffe4, 62, "Right Control"},
        {Qt::Key_AltGr, 0xfe03, 61, "Right Alt"}, // the right Alt key of layouts that make it AltGr
    };
    // Eight codes for the nine cases above, because Alt_R (0xffea) and AltGr (0xfe03) both give
    // 61. The comparison also fixes the ascending order.
    EXPECT_EQ(HotkeyRecorderView::modifierKeyCodes(), (QList<qint64>{54, 55, 56, 58, 59, 60, 61, 62}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // A new host for each key, so the counts and lists start empty and the prompt starts idle.
        Host host;
        EXPECT_EQ(host.recorder->prompt(), QStringLiteral("Click to record"));
        host.clickRecorder();
        EXPECT_TRUE(host.recorder->isRecording());
        EXPECT_EQ(host.recorder->prompt(), QStringLiteral("Press a key..."));
        host.press(c.qtKey, c.keysym);
        // An assertion that stops the test, because the next lines index the first entry. The
        // press alone must have recorded the key; its release is sent only later.
        ASSERT_EQ(host.recorded.size(), 1);
        EXPECT_EQ(host.recorded[0].first, c.code);
        EXPECT_EQ(host.recorded[0].second, QString::fromUtf8(c.label));
        EXPECT_FALSE(host.recorder->isRecording());
        EXPECT_EQ(host.recordingChanges, (QList<bool>{true, false}));
        host.release(c.qtKey, c.keysym); // arrives while idle: ignored
        EXPECT_EQ(host.recorded.size(), 1);
        EXPECT_EQ(host.counter.keys, 0) << "modifier events are not passed on";
        EXPECT_TRUE(host.recorder->hasFocus()) << "the field keeps the focus after a key";
    }
}

TEST(HotkeyRecorder, OtherKeysDoNotEndTheRecording)
{
    struct Case {
        const char *name;
        int qtKey;
        quint32 keysym;
        const char *text;
        int beeps;
    };
    const Case cases[] = {
        {"a letter beeps", Qt::Key_A, 0x61, "a", 1},
        {"Tab beeps and keeps the focus", Qt::Key_Tab, 0xff09, "\t", 1},
        {"Caps Lock is a modifier outside the list: silent", Qt::Key_CapsLock, 0xffe5, "", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        host.clickRecorder();
        host.press(c.qtKey, c.keysym, QString::fromUtf8(c.text));
        EXPECT_EQ(host.beeps, c.beeps);
        EXPECT_TRUE(host.recorder->isRecording());
        EXPECT_TRUE(host.recorded.isEmpty());
        EXPECT_EQ(host.counter.keys, 0) << "the key is not passed on";
        // Matters most for Tab, which by Qt's default handling would move the focus on to the line
        // edit and so end the recording.
        EXPECT_TRUE(host.recorder->hasFocus());
    }
}

TEST(HotkeyRecorder, EscapeEndsTheRecordingWithoutAKey)
{
    Host host;
    host.clickRecorder();
    host.press(Qt::Key_Escape, 0xff1b, QStringLiteral("\x1b"));
    EXPECT_FALSE(host.recorder->isRecording());
    EXPECT_TRUE(host.recorded.isEmpty()) << "no key: the host keeps the one it had";
    EXPECT_EQ(host.recordingChanges, (QList<bool>{true, false}));
    EXPECT_EQ(host.beeps, 0);
    EXPECT_EQ(host.counter.keys, 0) << "the Escape that ends a recording does not also close a sheet";
    EXPECT_EQ(host.recorder->prompt(), QStringLiteral("Click to record"));
    EXPECT_TRUE(host.recorder->hasFocus());

    // The same event again, now with the recorder idle: this time it is passed on and the window's
    // count goes from 0 to 1.
    host.press(Qt::Key_Escape, 0xff1b, QStringLiteral("\x1b"));
    EXPECT_EQ(host.counter.keys, 1) << "idle, Escape is the window's (a sheet closes)";
}

TEST(HotkeyRecorder, TabReachesItAndSpaceOrReturnStartsARecording)
{
    for (const Qt::Key start : {Qt::Key_Space, Qt::Key_Return}) {
        SCOPED_TRACE(int(start));
        Host host;
        host.other->setFocus();
        // The recorder comes before the line edit in the tab order, so Shift+Tab steps back to it.
        QTest::keyClick(host.other, Qt::Key_Tab, Qt::ShiftModifier);
        ASSERT_TRUE(host.recorder->hasFocus()) << "a stop for Tab";
        EXPECT_FALSE(host.recorder->isRecording()) << "the focus alone records nothing";
        // keyClick sends the press and the release, so the recording must be on after the pair and
        // not be ended by the start key coming up.
        QTest::keyClick(host.recorder, start);
        EXPECT_TRUE(host.recorder->isRecording());
        host.press(Qt::Key_Alt, 0xffea);
        ASSERT_EQ(host.recorded.size(), 1);
        EXPECT_EQ(host.recorded[0].first, 61);
        // Lets the recorded key come up first, so the Tab that follows meets a recorder that is
        // idle and no longer waits for a release.
        host.release(Qt::Key_Alt, 0xffea);
        QTest::keyClick(host.recorder, Qt::Key_Tab);
        EXPECT_TRUE(host.other->hasFocus()) << "idle, Tab moves on";
    }
}

// A key that was already down sends no new press once recording starts, so its release has to
// count: here the left Shift's release gives 56.
TEST(HotkeyRecorder, AModifierHeldBeforeRecordingIsTakenOnItsRelease)
{
    Host host;
    host.recorder->setFocus();
    host.press(Qt::Key_Shift, 0xffe1); // not recording yet: ignored
    EXPECT_TRUE(host.recorded.isEmpty());
    host.press(Qt::Key_A, 0x61, QStringLiteral("a"));
    EXPECT_EQ(host.beeps, 0) << "no beep while idle";
    host.clickRecorder();
    host.release(Qt::Key_Shift, 0xffe1);
    ASSERT_EQ(host.recorded.size(), 1);
    EXPECT_EQ(host.recorded[0].first, 56);
}

TEST(HotkeyRecorder, LosingTheFocusEndsRecordingWithoutAKey)
{
    Host host;
    host.clickRecorder();
    // Recording stays on, but the click is still reported, which is why the sequence checked below
    // starts with true twice.
    host.clickRecorder(); // a second click stays in recording
    EXPECT_TRUE(host.recorder->isRecording());
    host.other->setFocus();
    // Lets pending events run before the state is checked.
    settle();
    EXPECT_FALSE(host.recorder->isRecording());
    EXPECT_TRUE(host.recorded.isEmpty());
    EXPECT_EQ(host.recordingChanges, (QList<bool>{true, true, false}));
    screenshot(&host.window, QStringLiteral("hotkey-recorder-idle"));
    host.clickRecorder();
    screenshot(&host.window, QStringLiteral("hotkey-recorder-waiting"));
}

TEST(HotkeyRecorder, HoldsTheKeysFromTheClickUntilTheRecordingIsOver)
{
    enum class End { recordedOnPress, recordedOnRelease, focusMoved, windowClosed, recorderGone };
    struct Case {
        const char *name;
        End end;
    };
    const Case cases[] = {
        {"a key recorded as it goes down: until it comes up", End::recordedOnPress},
        {"a held key recorded as it comes up", End::recordedOnRelease},
        {"the focus moved elsewhere", End::focusMoved},
        {"the window closed", End::windowClosed},
        {"the recorder destroyed", End::recorderGone},
    };
    // One hold is shared by the whole process, so each case must leave it released; the check at
    // the top of the next round would fail otherwise.
    const HotkeyRecorderHold &hold = HotkeyRecorderHold::instance();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Host host;
        // Created after the host and before the click, so it counts this case's changes alone. It
        // is also destroyed before the host, whose teardown it does not see.
        QSignalSpy changes(&HotkeyRecorderHold::instance(), &HotkeyRecorderHold::heldChanged);
        EXPECT_FALSE(hold.isHeld());
        host.clickRecorder();
        EXPECT_TRUE(hold.isHeld()) << "from the click on";
        switch (c.end) {
        case End::recordedOnPress:
            host.press(Qt::Key_Alt, 0xffea);
            EXPECT_FALSE(host.recorder->isRecording());
            EXPECT_TRUE(hold.isHeld()) << "the recorded key is still down";
            // The hold is tied to the key that was recorded: with Right Alt still down, a Left
            // Shift coming up must not release it.
            host.release(Qt::Key_Shift, 0xffe1);
            EXPECT_TRUE(hold.isHeld()) << "another key's release changes nothing";
            host.release(Qt::Key_Alt, 0xffea);
            break;
        // The key is already up when it is recorded, so there is no later release to wait for and
        // the hold ends at once.
        case End::recordedOnRelease: host.release(Qt::Key_Alt, 0xffea); break;
        case End::focusMoved:
            host.other->setFocus();
            settle();
            break;
        case End::windowClosed: host.window.close(); break;
        // The hold must not outlive its recorder, or it would stay on with nothing left to release
        // it. The pointer dangles from here on and is not used again in this round.
        case End::recorderGone: delete host.recorder; break;
        }
        EXPECT_FALSE(hold.isHeld());
        // One change to held at the click and one back at the end. A key recorded on its press
        // must not add a third when the recording ends before the key comes up.
        EXPECT_EQ(changes.size(), 2) << "told once each way";
    }
}

TEST(HotkeyRecorder, ItsPromptReadsPlainlyOnADarkPalette)
{
    if (!onXServer())
        GTEST_SKIP() << "drawn as the X server shows it";
    // Declared before the host, so the dark look is in place when the widgets are made and is
    // undone only after they are gone.
    DarkLook dark;
    Host host;
    // Idle has to come first: both rounds share one host, and the click in the second round starts
    // the recording.
    for (const bool recording : {false, true}) {
        SCOPED_TRACE(recording ? "recording" : "idle");
        if (recording)
            host.clickRecorder();
        ASSERT_EQ(host.recorder->isRecording(), recording);
        host.recorder->repaint();
        // The field's inside, clear of its outline: only the prompt stands out from its ground.
        const QImage field = drawnInWindow(host.recorder).copy(host.recorder->rect().adjusted(6, 6, -6, -6));
        const QPalette palette = host.recorder->palette();
        QColor ground = palette.color(QPalette::Base);
        // While recording, the expected ground is the highlight colour at one fifth opacity over
        // the window colour instead of Base. This has to match how the recorder paints itself, or
        // the contrast is measured against the wrong colour.
        if (recording) {
            QColor fill = palette.color(QPalette::Highlight);
            fill.setAlphaF(0.2);
            ground = style::blended(fill, palette.color(QPalette::Window));
        }
        // Measured on the inner part of the field: 6 off each side of 200 by 40 leaves 188 by 28,
        // which keeps the outline from counting as prompt.
        EXPECT_GE(drawnContrast(field, ground), 4.5);
        screenshot(&host.window, recording ? QStringLiteral("hotkey-recorder-dark-recording")
                                           : QStringLiteral("hotkey-recorder-dark-idle"));
    }
}

// The Hotkey pane over the settings: what it shows on entry, Clear, Reset and a recorded key,
// each written to the settings at once.
#include "statusui/ShellFixture.h"

#include "configuration/SettingsFeature.h"
#include "settings/HotkeyPane.h"
#include "ui/HotkeyRecorder.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The label is found by its object name, which the pane must keep; findChild gives null for an
// unknown name.
QString currentLine(const HotkeySettingsView &pane)
{
    return pane.findChild<QLabel *>(QStringLiteral("currentHotkey"))->text();
}

// Goes through the button's own click(), so directly connected handlers have run when this returns
// and no mouse position or focus is needed.
void click(const HotkeySettingsView &pane, const char *name)
{
    pane.findChild<QPushButton *>(QString::fromLatin1(name))->click();
}

TEST(HotkeyPane, ShowsTheStoredKeyAndWritesNothingOnEntry)
{
    struct Case {
        qint64 stored;
        const char *shown;
    };
    for (const Case &c : {Case{61, "Current: Right Alt"}, Case{-1, "Current: None"}, Case{59, "Current: Left Control"}}) {
        ShellFixture f;
        f.settings->setHotkeyKeyCode(c.stored);
        // Made after the key is stored, so the setup's own change is not counted and a signal can
        // only come from building or showing the pane.
        QSignalSpy changes(f.settings.get(), &SettingsFeature::hotkeyKeyCodeChanged);
        HotkeySettingsView pane(*f.settings);
        pane.show();
        EXPECT_EQ(currentLine(pane), c.shown);
        EXPECT_EQ(pane.hotkeyCode(), c.stored);
        EXPECT_EQ(f.settings->hotkeyKeyCode(), c.stored);
        EXPECT_EQ(changes.size(), 0);
        f.build();  // what a new launch reads
        EXPECT_EQ(f.settings->hotkeyKeyCode(), c.stored);
    }
}

TEST(HotkeyPane, ClearResetAndRecordedKeysAreStored)
{
    ShellFixture f;
    HotkeySettingsView pane(*f.settings);
    pane.show();
    // This test has stored nothing yet: the pane shows the starting value, the same 61 that Reset
    // brings back below.
    ASSERT_EQ(currentLine(pane), "Current: Right Alt");

    click(pane, "clearHotkey");
    EXPECT_EQ(f.settings->hotkeyKeyCode(), -1);
    EXPECT_EQ(currentLine(pane), "Current: None");
    // Read from the defaults as well: a cleared key is stored there as -1, not just held by the
    // settings object.
    EXPECT_EQ(f.settings->defaults().integer(SettingsFeature::hotkeyKeyCodeKey), -1);

    click(pane, "resetHotkey");
    EXPECT_EQ(f.settings->hotkeyKeyCode(), 61);
    EXPECT_EQ(currentLine(pane), "Current: Right Alt");
    click(pane, "resetHotkey");  // also when 61 is stored already
    EXPECT_EQ(f.settings->hotkeyKeyCode(), 61);
    EXPECT_EQ(currentLine(pane), "Current: Right Alt");

    // The signals are emitted by hand, in the order true, key, false, so the pane is tested
    // without key events or focus.
    emit pane.recorder()->recordingChanged(true);
    emit pane.recorder()->keyRecorded(59, QStringLiteral("Left Control"));
    emit pane.recorder()->recordingChanged(false);
    EXPECT_EQ(f.settings->hotkeyKeyCode(), 59);
    EXPECT_EQ(f.settings->defaults().integer(SettingsFeature::hotkeyKeyCodeKey), 59);
    EXPECT_EQ(currentLine(pane), "Current: Left Control");
    EXPECT_FALSE(pane.isRecording());

    // The buttons leave a recording as it is; the key recorded afterwards wins.
    emit pane.recorder()->recordingChanged(true);
    click(pane, "clearHotkey");
    EXPECT_TRUE(pane.isRecording());
    click(pane, "resetHotkey");
    EXPECT_TRUE(pane.isRecording());
    // No recordingChanged(false) follows: the key signal alone must replace the 61 that Reset has
    // just stored with 60.
    emit pane.recorder()->keyRecorded(60, QStringLiteral("Right Shift"));
    EXPECT_EQ(f.settings->hotkeyKeyCode(), 60);
    EXPECT_EQ(currentLine(pane), "Current: Right Shift");
}

} // namespace

// The hotkey watcher driven by synthetic modifier-key events, over a real coordinator with
// scripted services and a real settings store on a file.
#include "Fakes.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"

#include <QCoreApplication>
#include <QTemporaryDir>
#include <QTimer>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

constexpr quint64 shift = 0x20000;
constexpr quint64 alt = 0x80000;

class HotkeyTest : public ::testing::Test, protected ScriptedCoordinator {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(m_dir.isValid());
        m_settings = std::make_unique<SettingsFeature>(UserDefaults::atFile(m_dir.filePath("defaults.ini")));
    }

    void makeManager()
    {
        auto source = std::make_unique<FakeKeySource>();
        m_source = source.get();
        m_manager = std::make_unique<HotkeyManager>(*m_coordinator, *m_settings, &m_feedback, std::move(source),
                                                    [this] { ++m_alerts; });
    }

    void registerQuietly()
    {
        ::testing::internal::CaptureStdout();
        m_manager->registerHotkey();
        ::testing::internal::GetCapturedStdout();
    }

    // Lets queued work run until the manager is idle and the phase settled.
    void settle()
    {
        EXPECT_TRUE(waitUntil([this] {
            const auto kind = m_state.phase().kind();
            return !m_manager->isProcessingMark()
                && (kind == RecordingPhase::Kind::ready || kind == RecordingPhase::Kind::error
                    || kind == RecordingPhase::Kind::recording);
        }));
        QCoreApplication::processEvents();
    }

    QTemporaryDir m_dir;
    std::unique_ptr<SettingsFeature> m_settings;
    FakeFeedback m_feedback;
    FakeKeySource *m_source = nullptr;
    std::unique_ptr<HotkeyManager> m_manager;
    int m_alerts = 0;
};

TEST_F(HotkeyTest, HoldAndReleaseDictatesWithIconAndIndicatorInStep)
{
    makeManager();
    registerQuietly();
    ::testing::internal::CaptureStdout();
    m_source->send(61, alt, false);
    EXPECT_TRUE(m_manager->isRecordingMark());
    settle();
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::recording);
    EXPECT_EQ(m_feedback.calls, (QStringList{"icon1", "show"}));

    m_source->send(61, 0, true);
    EXPECT_FALSE(m_manager->isRecordingMark());
    EXPECT_TRUE(m_manager->isProcessingMark());
    settle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_feedback.calls, (QStringList{"icon1", "show", "processing", "icon2", "hide", "icon0"}));
    EXPECT_EQ(m_paster->pasted, std::vector<QString>{"hello world"});
    EXPECT_EQ(out, "Starting recording...\n"
                   "[Recording] Started\n"
                   "Stopping recording, processing...\n"
                   "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n");
}

TEST_F(HotkeyTest, ReleaseWhileShiftIsHeldStillStops)
{
    makeManager();
    registerQuietly();
    m_source->send(61, alt, false);
    settle();
    m_source->send(56, alt | shift, false);  // Shift goes down: another key
    m_source->send(61, alt | shift, false);  // a repeated press of the held key
    EXPECT_TRUE(m_manager->isRecordingMark());
    m_source->send(61, shift, true);  // Right Alt up, Shift still held
    EXPECT_FALSE(m_manager->isRecordingMark());
    settle();
    EXPECT_EQ(m_paster->pasted.size(), 1u);
    EXPECT_FALSE(m_capture->isRecording());
}

// Another key pressed during the hold (AltGr+0 typing "@"): a chord, dropped at the release
// with one log line; the dictation is not transcribed or pasted, and the next hold dictates.
TEST_F(HotkeyTest, AHoldWithAnotherKeyIsAChordAndIsDropped)
{
    makeManager();
    registerQuietly();
    m_source->pressOtherKey();  // before the hold: no chord of it
    ::testing::internal::CaptureStdout();
    m_source->send(61, alt, false);
    settle();
    m_source->pressOtherKey();
    m_source->send(61, 0, true);
    EXPECT_FALSE(m_manager->isRecordingMark());
    EXPECT_FALSE(m_manager->isProcessingMark());
    EXPECT_TRUE(waitUntil([this] { return m_feedback.calls.endsWith("icon0"); }));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Starting recording...\n"
                   "[Recording] Started\n"
                   "Hotkey held with another key (a shortcut, not a dictation): dropped\n");
    EXPECT_EQ(m_feedback.calls, (QStringList{"icon1", "show", "hide", "icon0"}));
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::ready);
    EXPECT_TRUE(m_paster->pasted.empty());
    EXPECT_TRUE(m_script.received.empty());
    EXPECT_FALSE(m_capture->isRecording());

    m_source->send(61, alt, false);
    settle();
    m_source->send(61, 0, true);
    settle();
    EXPECT_EQ(m_paster->pasted, std::vector<QString>{"hello world"});
}

struct IgnoredCase {
    const char *name;
    qint64 hotkey;
    qint64 code;
    quint64 flags;
    bool released;
};

class HotkeyIgnores : public HotkeyTest, public ::testing::WithParamInterface<IgnoredCase> {};

TEST_P(HotkeyIgnores, EventChangesNothing)
{
    const IgnoredCase &c = GetParam();
    m_settings->setHotkeyKeyCode(c.hotkey);
    makeManager();
    registerQuietly();
    ::testing::internal::CaptureStdout();
    m_source->send(c.code, c.flags, c.released);
    QCoreApplication::processEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(m_manager->isRecordingMark());
    EXPECT_TRUE(m_feedback.calls.isEmpty());
    EXPECT_EQ(m_capture->starts, 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, HotkeyIgnores,
                         ::testing::Values(IgnoredCase{"NoHotkey", -1, 61, alt, false},
                                           IgnoredCase{"OtherKey", 61, 58, alt, false},
                                           IgnoredCase{"ReleaseWhenIdle", 61, 61, 0, true},
                                           IgnoredCase{"PressWithoutModifierFlags", 61, 61, 0, false},
                                           IgnoredCase{"CapsLockFlagOnly", 61, 61, 0x10000, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// Presses while the last dictation is processed are dropped. A tap is dropped silently (it
// recorded nothing); a hold is told once it has lasted the tap length, once per burst of
// dropped presses.
TEST_F(HotkeyTest, DroppedPressesAreToldOncePerBurstAndNeverForATap)
{
    m_script.transcriptionGate = std::make_shared<Gate>();
    makeManager();
    m_manager->setDroppedNoticeTiming(std::chrono::milliseconds(50), HotkeyManager::droppedBurstGap);
    registerQuietly();
    m_source->send(61, alt, false);
    settle();
    m_source->send(61, 0, true);
    ASSERT_TRUE(waitUntil([this] { return m_state.phase().kind() == RecordingPhase::Kind::transcribing; }));
    const QString dropped = QStringLiteral("Dictation dropped: the previous one is still being processed");
    auto holdTimer = [this] { return m_manager->findChild<QTimer *>(QStringLiteral("droppedHold")); };
    // A hold of the key until the watcher has judged it (told, or not in this burst).
    auto hold = [&] {
        m_source->send(61, alt, false);
        EXPECT_TRUE(waitUntil([&] { return holdTimer() && !holdTimer()->isActive(); }));
        m_source->send(61, 0, true);
    };

    ::testing::internal::CaptureStdout();
    for (int tap = 0; tap < 30; ++tap) {
        m_source->send(61, alt, false);
        m_source->send(61, 0, true);
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(m_feedback.notices, QStringList()) << "taps recorded nothing";

    hold();
    EXPECT_EQ(m_feedback.notices, QStringList{dropped});
    hold();
    for (int tap = 0; tap < 5; ++tap) {
        m_source->send(61, alt, false);
        m_source->send(61, 0, true);
    }
    hold();
    EXPECT_EQ(m_feedback.notices, QStringList{dropped}) << "one notice for the burst";

    // Presses further apart than the gap are a burst of their own.
    m_manager->setDroppedNoticeTiming(std::chrono::milliseconds(50), std::chrono::milliseconds(0));
    hold();
    EXPECT_EQ(m_feedback.notices, (QStringList{dropped, dropped}));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, (dropped + "\n" + dropped + "\n").toStdString());

    EXPECT_FALSE(m_manager->isRecordingMark());
    m_script.transcriptionGate->open();
    settle();
    EXPECT_EQ(m_capture->starts, 1);
    EXPECT_EQ(m_paster->pasted.size(), 1u);
}

TEST_F(HotkeyTest, SuspendedWatchStartsNothingButEndsADictationUnderWay)
{
    makeManager();
    registerQuietly();
    ::testing::internal::CaptureStdout();
    m_manager->setSuspended(true);
    m_source->send(61, alt, false);
    m_source->send(61, 0, true);
    QCoreApplication::processEvents();
    EXPECT_EQ(m_capture->starts, 0) << "the press belongs to a hotkey recorder";

    m_manager->setSuspended(false);
    m_source->send(61, alt, false);
    settle();
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::recording);
    m_manager->setSuspended(true); // a recorder starts waiting while the key is held
    m_source->send(61, 0, true);
    settle();
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_capture->starts, 1);
    EXPECT_EQ(m_paster->pasted.size(), 1u) << "the release still ends the dictation";
}

TEST_F(HotkeyTest, RefusedStartResetsIconAndIndicatorRightAway)
{
    m_script.loading = true;
    makeManager();
    registerQuietly();
    ::testing::internal::CaptureStdout();
    m_source->send(61, alt, false);
    settle();
    m_source->send(61, 0, true);
    QCoreApplication::processEvents();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Starting recording...\n[Recording] Models are still loading\nFailed to start recording\n");
    EXPECT_EQ(m_feedback.calls, (QStringList{"icon1", "show", "icon0", "hide"}));
    EXPECT_FALSE(m_manager->isRecordingMark());
    EXPECT_FALSE(m_manager->isProcessingMark());
    EXPECT_EQ(m_state.phase().description(), "error(Quillmere.RecordingError.modelLoading)");
}

TEST_F(HotkeyTest, QuickReleaseQueuesTheStopBehindTheStart)
{
    makeManager();
    registerQuietly();
    ::testing::internal::CaptureStdout();
    m_source->send(61, alt, false);
    m_source->send(61, 0, true);  // before the queued start has run
    EXPECT_EQ(m_capture->starts, 0);
    settle();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_feedback.calls, (QStringList{"icon1", "show", "processing", "icon2", "hide", "icon0"}));
    EXPECT_EQ(m_capture->starts, 1);
    EXPECT_EQ(m_capture->stops, 1);
    EXPECT_EQ(m_paster->pasted.size(), 1u);
    EXPECT_EQ(out.find("Cannot"), std::string::npos);
}

TEST_F(HotkeyTest, FailedDictationReturnsToIdleAtOnce)
{
    m_capture->audio = {{}, 16000};
    makeManager();
    registerQuietly();
    m_source->send(61, alt, false);
    settle();
    m_source->send(61, 0, true);
    settle();
    EXPECT_EQ(m_state.phase().description(), "error(Quillmere.RecordingError.noAudioCaptured)");
    EXPECT_FALSE(m_manager->isProcessingMark());
    EXPECT_EQ(m_feedback.calls.mid(2), (QStringList{"processing", "icon2", "hide", "icon0"}));
}

TEST_F(HotkeyTest, SecondRegistrationOnlyLogs)
{
    makeManager();
    ::testing::internal::CaptureStdout();
    m_manager->registerHotkey();
    m_manager->registerHotkey();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Hotkey registered: Hold configured key to record, release to transcribe\n"
              "Hotkey already registered\n");
    EXPECT_EQ(m_source->starts, 1);
    EXPECT_TRUE(m_manager->isRegistered());
}

TEST_F(HotkeyTest, UnavailableKeyWatchLogsAndAlertsAndCanBeRetried)
{
    makeManager();
    m_source->available = false;
    ::testing::internal::CaptureStdout();
    m_manager->registerHotkey();
    EXPECT_EQ(m_alerts, 0);  // the alert is queued, not shown inside the call
    QCoreApplication::processEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Failed to create event tap - accessibility permissions required\n");
    EXPECT_EQ(m_alerts, 1);
    EXPECT_FALSE(m_manager->isRegistered());

    m_source->available = true;
    ::testing::internal::CaptureStdout();
    m_manager->registerHotkey();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Hotkey registered: Hold configured key to record, release to transcribe\n");
    EXPECT_EQ(m_source->starts, 2);
}

TEST_F(HotkeyTest, NewKeyCodeTakesEffectWithOneUpdatePerBurst)
{
    makeManager();
    registerQuietly();
    EXPECT_EQ(m_manager->cachedHotkeyCode(), 61);
    ::testing::internal::CaptureStdout();
    m_settings->setHotkeyKeyCode(62);
    m_settings->setHotkeyKeyCode(60);
    QCoreApplication::processEvents();
    m_settings->setHotkeyKeyCode(-1);
    QCoreApplication::processEvents();
    m_settings->setHotkeyKeyCode(62);
    QCoreApplication::processEvents();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "Hotkey updated to: 60\nHotkey updated to: -1\nHotkey updated to: 62\n");

    m_source->send(61, alt, false);
    EXPECT_FALSE(m_manager->isRecordingMark());
    m_source->send(62, 0x40000, false);
    EXPECT_TRUE(m_manager->isRecordingMark());
    settle();
    EXPECT_EQ(m_state.phase().kind(), RecordingPhase::Kind::recording);
}

} // namespace

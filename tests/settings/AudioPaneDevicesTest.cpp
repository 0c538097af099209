// The Audio pane against the test session's sound server: the listed sources and the
// "Current: " line, the meter following speech on the virtual microphone, the pane's
// capture stream open only while the pane is on screen, and a sound server of the test's own
// that restarts or stops answering while the pane is open.
#include "PaneDevices.h"
#include "SpeechClip.h"
#include "dictation/MicFeeder.h"
#include "statusui/ShellFixture.h"
#include "support/PrivateSoundServer.h"

#include "configuration/SettingsFeature.h"
#include "platform/AudioInput.h"
#include "platform/Platform.h"
#include "platform/x11/LinuxPlatform.h"
#include "settings/AudioPane.h"
#include "settings/SettingsWindow.h"
#include "ui/ErrorCaption.h"

#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <gtest/gtest.h>

#include <cmath>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

#define REQUIRE_SOUND_SERVER()                                                                 \
    if (!soundServerAvailable())                                                               \
    GTEST_SKIP() << "no test sound server (run through scripts/test)"

const QString secondName = QStringLiteral("quillmere_panes_second_mic");
const QString secondDescription = QStringLiteral("Second Test Mic");

QString currentLine(const AudioSettingsView &pane)
{
    return pane.findChild<QLabel *>(QStringLiteral("currentDevice"))->text();
}

QComboBox *picker(const AudioSettingsView &pane)
{
    return pane.findChild<QComboBox *>(QStringLiteral("microphonePicker"));
}

QStringList pickerItems(const AudioSettingsView &pane)
{
    QStringList items;
    for (int i = 0; i < picker(pane)->count(); ++i)
        items << picker(pane)->itemText(i) + QLatin1Char('=') + picker(pane)->itemData(i).toString();
    return items;
}

struct AudioPaneWorld {
    ShellFixture shell;
    SettingsFeature &settings = *shell.settings;
    Platform platform = linuxPlatform();

    bool sees(const QString &device) const
    {
        return waitUntil([&] {
            for (const AudioInputDevice &input : platform.audio->inputDevices())
                if (input.id == device)
                    return true;
            return false;
        });
    }
    std::unique_ptr<AudioSettingsView> showPane()
    {
        auto pane = std::make_unique<AudioSettingsView>(settings, platform);
        pane->resize(520, 300);
        pane->show();
        // The devices are asked off the main thread.
        EXPECT_TRUE(waitUntil([&] { return !pane->isLookingForDevices(); }));
        return pane;
    }

    std::unique_ptr<SettingsWindow> window;
    // The Audio tab of a settings window on screen, once its meter runs (else null).
    AudioSettingsView *showAudioTab()
    {
        if (!window) {
            window = std::make_unique<SettingsWindow>(PaneContext{settings, *shell.models, platform});
            window->resize(720, 460);
            window->show();
        }
        window->selectTab(SettingsTab::audio);
        auto *pane = qobject_cast<AudioSettingsView *>(window->detail());
        return pane && waitUntil([&] { return pane->isMetering(); }) ? pane : nullptr;
    }
};

// A loud tone into a virtual microphone (the session's by default) until the pane's meter
// shows it.
bool meterShowsTone(const AudioSettingsView &pane, const std::string &fifo = {})
{
    std::vector<qint16> loud;
    for (int i = 0; i < 16000 * 3 / 10; ++i)
        loud.push_back(qint16(16000 * std::sin(2 * M_PI * 440 * i / 16000.0)));
    MicFeeder tone(loud, 100, fifo);
    const bool shown = waitUntil([&] { return pane.audioLevel() > 0.3f; });
    tone.wait();
    return shown && !tone.failed();
}

TEST(AudioPaneDevices, ListsTheSourcesAndNamesTheStoredOne)
{
    REQUIRE_SOUND_SERVER();
    AudioPaneWorld world;
    VirtualSource second(secondName, secondDescription);
    ASSERT_TRUE(second.loaded());
    ASSERT_TRUE(world.sees(secondName));

    struct Case {
        QString stored;
        QString current;
        QString pickerShows;
    };
    for (const Case &c : {Case{"", "System Default", "System Default"}, Case{secondName, secondDescription, secondDescription},
                          Case{"quillmere_unplugged_mic", "Unknown", "Unknown"}}) {
        world.settings.setSelectedDeviceID(c.stored);
        auto pane = world.showPane();
        const QStringList items = pickerItems(*pane);
        ASSERT_GE(items.size(), 3) << items.join(", ").toStdString();
        EXPECT_EQ(items[0], "System Default=");
        EXPECT_TRUE(items.contains(secondDescription + "=" + secondName)) << items.join(", ").toStdString();
        EXPECT_TRUE(items.filter(QStringLiteral("=fifo_mic")).size() == 1) << items.join(", ").toStdString();
        EXPECT_EQ(currentLine(*pane), "Current: " + c.current);
        EXPECT_EQ(picker(*pane)->currentText(), c.pickerShows);
        EXPECT_EQ(world.settings.selectedDeviceID(), c.stored) << "showing the pane stores nothing new";
    }

    // Choosing a device and then "System Default" stores each and names it.
    world.settings.setSelectedDeviceID(QString());
    auto pane = world.showPane();
    picker(*pane)->setCurrentIndex(picker(*pane)->findData(secondName));
    EXPECT_EQ(world.settings.selectedDeviceID(), secondName);
    EXPECT_EQ(world.settings.defaults().string(SettingsFeature::selectedDeviceIDKey).value_or("<none>"), secondName);
    EXPECT_EQ(currentLine(*pane), "Current: " + secondDescription);
    picker(*pane)->setCurrentIndex(0);
    EXPECT_EQ(world.settings.selectedDeviceID(), "");
    EXPECT_EQ(world.settings.defaults().string(SettingsFeature::selectedDeviceIDKey).value_or("<none>"), "");
    EXPECT_EQ(currentLine(*pane), "Current: System Default");
}

TEST(AudioPaneDevices, EnteringAgainListsADevicePluggedInMeanwhile)
{
    REQUIRE_SOUND_SERVER();
    AudioPaneWorld world;
    world.settings.setSelectedDeviceID(secondName);
    auto pane = world.showPane();
    EXPECT_EQ(currentLine(*pane), "Current: Unknown");
    pane.reset();

    VirtualSource second(secondName, secondDescription);
    ASSERT_TRUE(second.loaded());
    ASSERT_TRUE(world.sees(secondName));
    pane = world.showPane();
    EXPECT_EQ(currentLine(*pane), "Current: " + secondDescription);
}

TEST(AudioPaneDevices, MeterFollowsSpeechOnTheMicrophone)
{
    REQUIRE_SOUND_SERVER();
    if (!haveSpeechTools())
        GTEST_SKIP() << "espeak-ng and sox make the speech";
    AudioPaneWorld world;
    world.settings.setSelectedDeviceID(QString());  // the default input: the virtual microphone
    AudioSettingsView *pane = world.showAudioTab();
    ASSERT_NE(pane, nullptr);
    auto *text = pane->findChild<QLabel *>(QStringLiteral("levelText"));
    auto *meter = pane->findChild<QProgressBar *>(QStringLiteral("levelMeter"));

    {
        // A loud tone first, so that the meter's fall to 0 can only come from the silence
        // reaching it (before any sound it reads 0 as well).
        ASSERT_TRUE(meterShowsTone(*pane)) << "the tone reaches the meter";
        MicFeeder silence(std::vector<qint16>(16000, 0));
        EXPECT_TRUE(waitUntil([&] { return pane->audioLevel() == 0.0f && text->text() == "0%"; }))
            << "silence reads " << pane->audioLevel();
        silence.wait();
        ASSERT_FALSE(silence.failed());
    }
    EXPECT_EQ(pane->audioLevel(), 0.0f);
    EXPECT_EQ(text->text(), "0%");

    const std::vector<qint16> speech = spokenSamples(QStringLiteral("Testing the input level of the microphone"));
    ASSERT_FALSE(speech.empty());
    MicFeeder feeder(padded(speech, 0.2, 0.3));
    float loudest = 0;
    bool shot = false;
    EXPECT_TRUE(waitUntil(
        [&] {
            loudest = std::max(loudest, pane->audioLevel());
            if (!shot && pane->audioLevel() > 0.3f && displayAvailable()) {
                screenshot(pane->window(), QStringLiteral("audio-pane-meter-on-speech"));
                shot = true;
            }
            return feeder.done();
        },
        std::chrono::seconds(20)));
    feeder.wait();
    EXPECT_GT(loudest, 0.2f) << "the meter follows the speech";
    EXPECT_GT(meter->maximum(), 0);
}

TEST(AudioPaneDevices, CaptureStreamOnlyWhileOnScreen)
{
    REQUIRE_SOUND_SERVER();
    AudioPaneWorld world;
    ASSERT_EQ(captureStreamsOfThisProcess(), 0);
    auto pane = world.showPane();
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 1; }));
    pane->hide();
    EXPECT_FALSE(pane->isMetering());
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 0; }));
    pane->show();
    EXPECT_TRUE(waitUntil([&] { return pane->isMetering(); }));
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 1; }));
    pane.reset();
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 0; }));

    // In the window: changing the tab ends the pane and its capture.
    SettingsWindow window(PaneContext{world.settings, *world.shell.models, world.platform});
    window.show();
    window.selectTab(SettingsTab::audio);
    QPointer<QWidget> audioPane = window.detail();
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 1; }));
    window.selectTab(SettingsTab::hotkey);
    EXPECT_TRUE(audioPane.isNull());
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 0; })) << "the meter's capture stopped";
    window.selectTab(SettingsTab::audio);
    EXPECT_TRUE(waitUntil([] { return captureStreamsOfThisProcess() == 1; }));
    window.close();
}

// The sound server restarts while the meter runs, on a server of the test's own.
TEST(AudioPaneDevices, MeterOutlivesARestartOfTheSoundServer)
{
    REQUIRE_SOUND_SERVER();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    AudioPaneWorld world;
    AudioSettingsView *pane = world.showAudioTab();
    ASSERT_NE(pane, nullptr);
    ASSERT_TRUE(meterShowsTone(*pane, server.fifo()));

    testing::internal::CaptureStdout();
    server.stop();
    EXPECT_TRUE(waitUntil([&] {
        return pane->audioLevel() == 0.0f && pane->findChild<QLabel *>(QStringLiteral("levelText"))->text() == "0%";
    })) << "the meter falls to 0 with the server gone";
    if (displayAvailable())
        screenshot(world.window.get(), QStringLiteral("audio-pane-sound-server-gone"));
    // Leaving the tab stops the meter's ended capture.
    world.window->selectTab(SettingsTab::hotkey);
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_TRUE(out.contains("Audio capture ended early: The sound server went away")) << out.toStdString();

    ASSERT_TRUE(server.start()) << server.log().toStdString();
    pane = world.showAudioTab();
    ASSERT_NE(pane, nullptr) << "the meter starts again on the server that is back";
    EXPECT_TRUE(meterShowsTone(*pane, server.fifo()));
}

QString problemOf(const AudioSettingsView &pane)
{
    return pane.findChild<ErrorCaption *>(QStringLiteral("recordingProblem"))->text();
}

// With the pane open, a restart of the sound server: the red line says it went away, and
// the meter picks the server up again by itself.
TEST(AudioPaneDevices, TheOpenPaneSaysTheServerWentAwayAndItsMeterReconnects)
{
    REQUIRE_SOUND_SERVER();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    AudioPaneWorld world;
    QPointer<AudioSettingsView> pane = world.showAudioTab();
    ASSERT_FALSE(pane.isNull());
    ASSERT_TRUE(meterShowsTone(*pane, server.fifo()));
    EXPECT_EQ(problemOf(*pane), "");

    testing::internal::CaptureStdout();
    server.stop();
    EXPECT_TRUE(waitUntil([&] {
        return problemOf(*pane) == "The sound server went away: nothing can be recorded"
               || problemOf(*pane) == "The sound server is not available: nothing can be recorded";
    })) << problemOf(*pane).toStdString();
    EXPECT_EQ(pane->audioLevel(), 0.0f);
    if (displayAvailable())
        screenshot(world.window.get(), QStringLiteral("audio-pane-waiting-for-sound-server"));

    ASSERT_TRUE(server.start()) << server.log().toStdString();
    EXPECT_TRUE(waitUntil([&] { return pane && pane->isMetering() && problemOf(*pane).isEmpty(); }, 60s))
        << problemOf(*pane).toStdString();
    ASSERT_FALSE(pane.isNull()) << "the same pane, never left";
    EXPECT_TRUE(meterShowsTone(*pane, server.fifo())) << "the meter follows the server that is back";
    const QString out = QString::fromStdString(testing::internal::GetCapturedStdout());
    EXPECT_EQ(out.count("Failed to start audio capture for level meter: "), 0) << out.toStdString();
    EXPECT_EQ(out.count("Audio capture ended early: The sound server went away"), 1) << out.toStdString();
}

// A sound server stopped with SIGSTOP (wedged: it takes connections and answers nothing):
// the pane comes on screen at once, looking for devices, says the server does not answer,
// and fills in once the server goes on.
TEST(AudioPaneDevices, AStoppedSoundServerHoldsNothingAndThePaneFillsInWhenItAnswers)
{
    REQUIRE_SOUND_SERVER();
    PrivateSoundServer server;
    ASSERT_TRUE(server.running()) << server.log().toStdString();
    AudioPaneWorld world;
    world.settings.setSelectedDeviceID(QStringLiteral("fifo_mic"));
    server.pause();

    auto pane = std::make_unique<AudioSettingsView>(world.settings, world.platform);
    pane->resize(520, 300);
    pane->show();
    // Had the pane asked the server on the main thread, the list would have come back by now.
    EXPECT_TRUE(pane->isLookingForDevices());
    auto *looking = pane->findChild<QLabel *>(QStringLiteral("lookingForDevices"));
    ASSERT_NE(looking, nullptr);
    EXPECT_TRUE(looking->isVisible());
    EXPECT_EQ(looking->text(), "Looking for devices...");
    EXPECT_FALSE(pane->isMetering());
    if (displayAvailable())
        screenshot(pane.get(), QStringLiteral("audio-pane-looking-for-devices"));
    EXPECT_TRUE(waitUntil(
        [&] { return problemOf(*pane) == "The sound server does not answer: nothing can be recorded"; }, 60s))
        << problemOf(*pane).toStdString();

    server.resume();
    EXPECT_TRUE(waitUntil(
        [&] {
            return pane->isMetering() && !pane->isLookingForDevices()
                   && picker(*pane)->findData(QStringLiteral("fifo_mic")) > 0 && problemOf(*pane).isEmpty();
        },
        60s))
        << problemOf(*pane).toStdString() << " / " << pickerItems(*pane).join(", ").toStdString();
    EXPECT_FALSE(looking->isVisible());
    EXPECT_NE(currentLine(*pane), "Current: Unknown");
    EXPECT_TRUE(meterShowsTone(*pane, server.fifo()));
}

} // namespace

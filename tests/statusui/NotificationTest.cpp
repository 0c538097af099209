// What the user is told of a dictation that fails: the hotkey watch, the application's
// coordinator with a remote speech provider on a loopback server (its key in the keyring),
// and the tray's notifications, observed as the menu-bar controller sends them.
#include "dictation/Fakes.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "statusui/ShellFixture.h"
#include "support/async.h"

#include "configuration/ASRProviderConfig.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "statusui/MenuBarController.h"
#include "statusui/StatusFeedback.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QUuid>
#include <QWidget>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace quillmere;
using namespace quillmere::test;

namespace {

constexpr quint64 alt = 0x80000;

// The vendor refuses the key, as OpenAI does; it holds its answer while held is set.
struct RefusingVendor {
    std::atomic<bool> held{false};
    std::atomic<int> requests{0};
    LoopbackTranscriptionServer http{[this](const httplib::Request &, httplib::Response &response) {
                                         ++requests;
                                         for (int i = 0; held && i < 2000; ++i)
                                             std::this_thread::sleep_for(std::chrono::milliseconds(5));
                                         response.status = 401;
                                         response.set_content(
                                             R"({"error":{"message":"Incorrect API key provided: sk-wrong.","type":"invalid_request_error","code":"invalid_api_key"}})",
                                             "application/json");
                                     },
                                     true};
};

// Where the tray host draws the message itself (the XEmbed tray of the test X server), the
// screen with its balloon, as $QUILLMERE_TEST_ARTIFACTS/ui/<name>.png.
void screenshotOfTheMessage(const QString &name)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS");
    if (dir.isEmpty() || QGuiApplication::platformName() != QStringLiteral("xcb")
        || !QSystemTrayIcon::isSystemTrayAvailable())
        return;
    const auto balloonShown = [] {
        for (const QWidget *w : QApplication::topLevelWidgets())
            if (w->inherits("QBalloonTip") && w->isVisible())
                return true;
        return false;
    };
    EXPECT_TRUE(waitUntil(balloonShown));
    QCoreApplication::processEvents();
    // The message is outside text (a vendor's answer): shown as it is, never as markup.
    for (const QWidget *w : QApplication::topLevelWidgets()) {
        if (!w->inherits("QBalloonTip"))
            continue;
        for (const QLabel *label : w->findChildren<QLabel *>()) {
            if (label->text().startsWith(QStringLiteral("Transcription failed"))) {
                EXPECT_EQ(label->textFormat(), Qt::PlainText);
            }
        }
    }
    QDir().mkpath(dir + QStringLiteral("/ui"));
    QGuiApplication::primaryScreen()->grabWindow(0).save(dir + QStringLiteral("/ui/") + name + QStringLiteral(".png"));
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!keyringAvailable())
            GTEST_SKIP() << "no session bus with a keyring (run through scripts/test)";
        provider.storeAPIKey(QStringLiteral("sk-wrong"));
        ASRProviderConfig config;
        config.remoteProviders.append(provider);
        config.activeProvider = ActiveASRProvider::remote(provider.id);
        shell.settings->setASRConfig(config);

        auto capture = std::make_unique<FakeCapture>();
        capture->audio = {std::vector<float>(16000, 0.1f), 16000};
        coordinator = std::make_unique<RecordingCoordinator>(state, std::move(capture), std::make_unique<FakePaster>(),
                                                             *shell.models, *shell.settings);
        menuBar = std::make_unique<MenuBarController>(*shell.settings, std::function<void()>{});
        feedback = std::make_unique<StatusFeedback>(menuBar.get());
        auto keys = std::make_unique<FakeKeySource>();
        key = keys.get();
        manager = std::make_unique<HotkeyManager>(*coordinator, *shell.settings, feedback.get(), std::move(keys));
        ::testing::internal::CaptureStdout();
        manager->registerHotkey();
    }
    void TearDown() override
    {
        if (manager)
            log = ::testing::internal::GetCapturedStdout();
        manager.reset();
        provider.storeAPIKey(QString());
    }

    // The hotkey's press and release.
    void hold()
    {
        key->send(61, alt, false);
        ASSERT_TRUE(waitUntil([this] { return state.phase().kind() == RecordingPhase::Kind::recording; }));
        key->send(61, 0, true);
    }
    // Until the manager has given up the dictation and the phase is the error.
    bool failedAndIdle()
    {
        return waitUntil([this] { return !manager->isProcessingMark() && state.phase().isError(); });
    }

    RefusingVendor vendor;
    RemoteASRProvider provider{QUuid::createUuid().toString(QUuid::WithoutBraces), "Loopback",
                               RemoteASRProviderType::openai, vendor.http.endpoint(), "whisper-1", "", "", ""};
    ShellFixture shell;
    RecordingState state;
    std::unique_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<MenuBarController> menuBar;
    std::unique_ptr<StatusFeedback> feedback;
    FakeKeySource *key = nullptr;
    std::unique_ptr<HotkeyManager> manager;
    std::string log;
};

TEST_F(Notifications, ARefusedDictationIsToldOnceInTheWordsOfItsLogLine)
{
    QSignalSpy notified(menuBar.get(), &MenuBarController::notified);
    hold();
    ASSERT_TRUE(failedAndIdle()) << state.phase().description().toStdString();
    ASSERT_TRUE(waitUntil([&] { return notified.size() >= 1; }));
    QCoreApplication::processEvents();

    const QString message = state.phase().error()->message();
    EXPECT_TRUE(message.startsWith(QStringLiteral("Transcription failed: "))) << message.toStdString();
    EXPECT_TRUE(message.contains(QStringLiteral("401"))) << message.toStdString();
    ASSERT_EQ(notified.size(), 1);
    EXPECT_EQ(notified[0][0].toString(), message);
    const std::string out = ::testing::internal::GetCapturedStdout();
    manager.reset();
    EXPECT_NE(out.find("[Recording] " + message.toStdString() + "\n"), std::string::npos) << out;
    // The icon is idle again: no error state of its own.
    EXPECT_EQ(menuBar->iconState(), MenuBarController::idle);
    screenshotOfTheMessage(QStringLiteral("notification-refused-dictation"));
}

TEST_F(Notifications, PressesWhileTheLastDictationIsProcessedAreDroppedWithOneNotice)
{
    QSignalSpy notified(menuBar.get(), &MenuBarController::notified);
    vendor.held = true;
    hold();
    ASSERT_TRUE(waitUntil([this] { return vendor.requests == 1; }));
    // A hold long enough to have been speech is told; the taps after it are not.
    key->send(61, alt, false);
    ASSERT_TRUE(waitUntil([&] { return notified.size() == 1; }));
    key->send(61, 0, true);
    for (int press = 0; press < 2; ++press) {
        key->send(61, alt, false);
        key->send(61, 0, true);
    }
    EXPECT_EQ(notified[0][0].toString(), "Dictation dropped: the previous one is still being processed");
    EXPECT_EQ(state.phase().kind(), RecordingPhase::Kind::transcribing);

    vendor.held = false;
    ASSERT_TRUE(failedAndIdle()) << state.phase().description().toStdString();
    ASSERT_TRUE(waitUntil([&] { return notified.size() >= 2; }));
    QCoreApplication::processEvents();
    ASSERT_EQ(notified.size(), 2);
    EXPECT_EQ(notified[1][0].toString(), state.phase().error()->message());
    EXPECT_EQ(vendor.requests, 1) << "the dropped presses sent nothing";
}

} // namespace

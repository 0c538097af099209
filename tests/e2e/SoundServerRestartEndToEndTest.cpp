// The built application while its sound server goes away and comes back: a pulseaudio of the
// test's own (the session's shared one is left alone) is killed during a hold, is down at the
// next press, and is started again on the same socket before the third. The words of the first
// hold are pasted, the second press says why it records nothing, the third pastes again, and
// the application runs throughout.
#include "AppSession.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "dictation/MicFeeder.h"
#include "support/PrivateSoundServer.h"

#include <QTemporaryDir>
#include <httplib.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

const QString kAnswer = QStringLiteral("Heard you.");
constexpr int kRightAltKeycode = 108;

class Hotkey {
public:
    explicit Hotkey(Display *display) : m_display(display) {}
    void press() { send(True); }
    void release() { send(False); }

private:
    void send(Bool down)
    {
        XTestFakeKeyEvent(m_display, kRightAltKeycode, down, CurrentTime);
        XFlush(m_display);
    }
    Display *m_display;
};

// How many times the answer stands in the target's field now.
int pastes(const Child &target)
{
    int count = 0;
    for (const QString &line : target.lines())
        if (line.startsWith(QStringLiteral("TEXT:")))
            count = int(line.count(kAnswer));
    return count;
}

} // namespace

TEST(SoundServerRestartEndToEnd, AKilledServerLosesNoWordsAndCaptureRecoversWhenItIsBack)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty() || !micFifo() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the X server, tray, keyring and sound server tools that scripts/test starts";
    ASSERT_TRUE(haveSpeechTools());

    PrivateSoundServer sound;
    ASSERT_TRUE(sound.running()) << sound.log().toStdString();
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString home = work.filePath(QStringLiteral("home"));
    const std::vector<qint16> speech = spokenSamples(QStringLiteral("The sound server restarts now"));
    ASSERT_GT(speech.size(), size_t(16000));

    std::atomic<int> uploads{0};
    std::atomic<size_t> lastUpload{0};
    LoopbackTranscriptionServer transcription([&](const httplib::Request &request, httplib::Response &response) {
        lastUpload = request.has_file("file") ? request.get_file_value("file").content.size() : 0;
        ++uploads;
        response.set_content("{\"text\":\"" + kAnswer.toStdString() + "\"}", "application/json");
    });
    const QString providerId = QStringLiteral("e2e-restart");
    ASSERT_NO_FATAL_FAILURE(
        useRemoteSpeechProvider(home, providerId, transcription.endpoint(), QStringLiteral("sk-e2e-restart")));
    QProcessEnvironment env = freshHome(home, display);
    env.insert(QStringLiteral("PULSE_SERVER"), sound.server());

    Child target(QStringLiteral("target"));
    Child app(QStringLiteral("quillmere"));
    ASSERT_NO_FATAL_FAILURE(startTargetAndApp(target, QStringLiteral("old clipboard"), app, env));
    auto appLog = [&] { return app.log(); };

    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);
    Hotkey hotkey(x);

    // One press, answered by the application: whether it started recording (else the key is
    // let go again once it said so).
    auto press = [&] {
        const int from = int(app.lines().size());
        hotkey.press();
        waitUntil([&] {
            return app.lineStartingWith(QStringLiteral("[Recording] Started"), from)
                   || app.lineStartingWith(QStringLiteral("Failed to start recording"), from);
        });
        if (app.lineStartingWith(QStringLiteral("[Recording] Started"), from))
            return true;
        hotkey.release();
        return false;
    };

    // 1. Killed during the hold, after the speech: its words are pasted.
    ASSERT_TRUE(press()) << appLog();
    MicFeeder(speech, 100, sound.fifo()).wait();
    sound.stop(SIGKILL);
    hotkey.release();
    EXPECT_TRUE(waitUntil([&] { return pastes(target) == 1; }, 30s)) << appLog();
    // The dictation ends after the target's read; a press before that is dropped as too early.
    EXPECT_TRUE(waitUntil([&] { return app.lineStartingWith(QStringLiteral("[Recording] Complete")).has_value(); }))
        << appLog();
    EXPECT_TRUE(app.lineStartingWith(QStringLiteral("Audio capture ended early: The sound server went away")))
        << appLog();
    // 16-bit samples: more than half of the speech went out.
    EXPECT_GT(lastUpload.load(), 44 + speech.size()) << "of " << speech.size() << " samples";

    // 2. Pressed while the server is down: the reason, and nothing else happens.
    const int second = int(app.lines().size());
    EXPECT_FALSE(press());
    EXPECT_TRUE(app.lineStartingWith(QStringLiteral("[Recording] Audio capture failed: The sound server is not available"),
                                     second))
        << appLog();

    // 3. The server is back: the next press records and pastes. (Presses during the 2 s of the
    // error phase are refused as "not ready"; each is answered, none records.)
    ASSERT_TRUE(sound.start()) << sound.log().toStdString();
    const int third = int(app.lines().size());
    bool started = false;
    for (int attempt = 0; attempt < 1000 && !started; ++attempt)
        started = press();
    ASSERT_TRUE(started) << appLog();
    for (const QString &line : app.lines().mid(third))
        EXPECT_FALSE(line.contains(QStringLiteral("Audio capture failed"))) << line.toStdString();
    MicFeeder(speech, 100, sound.fifo()).wait();
    hotkey.release();
    EXPECT_TRUE(waitUntil([&] { return pastes(target) == 2; }, 30s)) << appLog();
    EXPECT_EQ(uploads.load(), 2);
    EXPECT_TRUE(app.running()) << "the application keeps running";

    XCloseDisplay(x);
    app.stop();
    EXPECT_TRUE(app.endedCleanly()) << app.errors().toStdString();
    target.stop();
    RemoteASRProvider(providerId, QString(), RemoteASRProviderType::openai).storeAPIKey(QString());
}

// The built application asked to end (SIGTERM, as a session that ends asks) while work is still
// under way: a start-up question to a sound server that says nothing, a dictation being
// transcribed. The run ends cleanly, within its bounds, and loses nothing without a word.
#include "AppSession.h"
#include "dictation/LoopbackTranscriptionServer.h"
#include "dictation/MicFeeder.h"
#include "support/PrivateSoundServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <httplib.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <mutex>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

// Whether the process has a thread of that name (the sound server's connections name theirs).
bool hasThreadNamed(qint64 pid, const QByteArray &name)
{
    const QString tasks = QStringLiteral("/proc/%1/task").arg(pid);
    for (const QString &task : QDir(tasks).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        QFile comm(tasks + QLatin1Char('/') + task + QStringLiteral("/comm"));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == name)
            return true;
    }
    return false;
}

const QString kAnswer = QStringLiteral("Words on their way when the session ended.");
const QString kOldClipboard = QStringLiteral("what the user had copied");
constexpr int kRightAltKeycode = 108;

// The OpenAI transcription endpoint, answering each upload only once the test lets it.
class SlowTranscriptionServer {
public:
    ~SlowTranscriptionServer() { answer(); }
    QString endpoint() const { return m_http.endpoint(); }
    int uploads() const { return m_uploads; }
    void answer()
    {
        std::lock_guard lock(m_mutex);
        m_answering = true;
        m_changed.notify_all();
    }

private:
    std::atomic<int> m_uploads{0};
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_answering = false;
    LoopbackTranscriptionServer m_http{[this](const httplib::Request &, httplib::Response &res) {
        ++m_uploads;
        std::unique_lock lock(m_mutex);
        m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_answering; });
        res.set_content("{\"text\":\"" + kAnswer.toStdString() + "\"}", "application/json");
    }};
};

// What a sanitizer says when it finds a fault (the sanitized build ends the process there).
bool sanitizerReported(const QString &errors)
{
    return errors.contains(QStringLiteral("AddressSanitizer")) || errors.contains(QStringLiteral("LeakSanitizer"))
           || errors.contains(QStringLiteral("runtime error:"));
}

} // namespace

TEST(Quit, WhileTheStartUpAsksASoundServerThatSaysNothingTheRunEndsCleanly)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "needs the X server that scripts/test starts";
    // A server that takes the connection and answers nothing.
    PrivateSoundServer sound;
    ASSERT_TRUE(sound.running());
    sound.pause();

    QTemporaryDir home;
    QProcess app;
    app.setProcessEnvironment(freshHome(home.path(), display));
    app.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(app.waitForStarted());
    // The start-up's microphone question is on its way: its connection's thread is up.
    ASSERT_TRUE(waitUntil([&] { return hasThreadNamed(app.processId(), "audio capture"); }, startLimit))
        << app.readAllStandardOutput().toStdString() << app.readAllStandardError().toStdString();

    ::kill(pid_t(app.processId()), SIGTERM);
    // The question gives up on the server within its few seconds; the quit may wait for that.
    ASSERT_TRUE(app.waitForFinished(scaled(30s).ms())) << "the run must end";
    const QString errors = QString::fromUtf8(app.readAllStandardError());
    EXPECT_FALSE(sanitizerReported(errors)) << errors.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << errors.toStdString();
    sound.resume();
}

// SIGTERM while the dictation is being transcribed: the quit waits for the text, leaves it on
// the clipboard (served after the run by a keeper) and says so; nothing is typed any more.
TEST(Quit, DuringTheTranscriptionTheDictationIsLeftOnTheClipboard)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty() || !micFifo() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the X server, keyring and virtual microphone that scripts/test starts";

    QTemporaryDir work;
    const QString home = work.filePath(QStringLiteral("home"));
    SlowTranscriptionServer server;
    const QString providerId = QStringLiteral("quit-openai");
    ASSERT_NO_FATAL_FAILURE(useRemoteSpeechProvider(home, providerId, server.endpoint(), QStringLiteral("sk-quit")));
    const QProcessEnvironment env = freshHome(home, display);

    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);
    Child target(QStringLiteral("target"));
    Child app(QStringLiteral("quillmere"));
    ASSERT_NO_FATAL_FAILURE(startTargetAndApp(target, kOldClipboard, app, env));

    XTestFakeKeyEvent(x, kRightAltKeycode, True, CurrentTime);
    XFlush(x);
    {
        MicFeeder feeder(toneThenSilence(1.0, 0.3, 0.3));
        feeder.wait();
        ASSERT_FALSE(feeder.failed());
    }
    XTestFakeKeyEvent(x, kRightAltKeycode, False, CurrentTime);
    XFlush(x);
    ASSERT_TRUE(waitUntil([&] { return server.uploads() == 1; }, startLimit)) << app.log();

    ::kill(pid_t(app.processId()), SIGTERM);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("[Recording] Quit during the dictation: waiting up to"))) << app.log();
    server.answer();
    ASSERT_TRUE(waitUntil([&] { return !app.running(); }, 30s)) << app.log();
    EXPECT_TRUE(app.endedCleanly()) << app.log();
    EXPECT_TRUE(app.lineStartingWith(QStringLiteral("[Recording] Quit during the dictation: its text is left on the "
                                                    "clipboard")))
        << app.log();

    // The run is over; its keeper serves the words.
    target.send("clipboard");
    ASSERT_TRUE(target.waitForLine(QStringLiteral("CLIPBOARD:")));
    EXPECT_EQ(*target.lineStartingWith(QStringLiteral("CLIPBOARD:")), QStringLiteral("CLIPBOARD:") + kAnswer);
    EXPECT_FALSE(target.lineStartingWith(QStringLiteral("TEXT:") + kAnswer)) << "nothing is typed after the quit";

    XCloseDisplay(x);
    target.stop();
    RemoteASRProvider(providerId, QString(), RemoteASRProviderType::openai).storeAPIKey(QString());
}

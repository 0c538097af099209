// The built application asked to end (SIGTERM, as a session that ends asks) while work is still
// under way: a start-up question to a sound server that says nothing. The run ends cleanly.
#include "AppSession.h"
#include "support/PrivateSoundServer.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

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
    ASSERT_TRUE(waitUntil([&] { return hasThreadNamed(app.processId(), "audio capture"); }, startDeadline()))
        << app.readAllStandardOutput().toStdString() << app.readAllStandardError().toStdString();

    ::kill(pid_t(app.processId()), SIGTERM);
    // The question gives up on the server within its few seconds; the quit may wait for that.
    ASSERT_TRUE(app.waitForFinished(int(scaled(30s).count()))) << "the run must end";
    const QString errors = QString::fromUtf8(app.readAllStandardError());
    EXPECT_FALSE(sanitizerReported(errors)) << errors.toStdString();
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit) << errors.toStdString();
    EXPECT_EQ(app.exitCode(), 0) << errors.toStdString();
    sound.resume();
}


// The built application started twice on one display with one home: the second start says
// that Quillmere is already running and ends with status 0, the first runs on untouched; a
// lock left by a run that was killed does not stop the next start.
#include "AppSession.h"

#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>

using namespace std::chrono_literals;
using namespace quillmere::test;

namespace {

// The first run is up once its setup wizard (empty settings) is on screen.
bool wizardShown(const QString &display)
{
    return waitUntil([&] {
        QString found;
        return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")},
                       display, &found) && !found.trimmed().isEmpty();
    }, 30s);
}

} // namespace

TEST(SingleInstance, ASecondStartSaysSoAndEndsWhileTheFirstRunsOn)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "needs the X server that scripts/test starts";
    QTemporaryDir home;
    const QProcessEnvironment env = freshHome(home.path(), display);

    QProcess first;
    first.setProcessEnvironment(env);
    first.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(first.waitForStarted());
    ASSERT_TRUE(wizardShown(display)) << first.readAllStandardOutput().toStdString();

    QProcess second;
    second.setProcessEnvironment(env);
    second.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(second.waitForFinished(30000));
    EXPECT_EQ(second.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardOutput()),
              QStringLiteral("Quillmere is already running (process %1); this start ends.\n").arg(first.processId()));
    EXPECT_EQ(first.state(), QProcess::Running) << "the first run is untouched";
    EXPECT_FALSE(first.readAllStandardOutput().contains("already running"));

    // A run that dies without a word leaves its lock behind; the next start takes it over.
    ::kill(pid_t(first.processId()), SIGKILL);
    ASSERT_TRUE(first.waitForFinished(10000));
    ASSERT_TRUE(waitUntil([&] {
        QString found;
        xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")}, display,
                &found);
        return found.trimmed().isEmpty();
    })) << "the killed run's windows are gone";
    QProcess third;
    third.setProcessEnvironment(env);
    third.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(third.waitForStarted());
    EXPECT_TRUE(wizardShown(display));
    EXPECT_EQ(third.state(), QProcess::Running) << third.readAllStandardOutput().toStdString();
    third.terminate();
    EXPECT_TRUE(third.waitForFinished(10000));
}

// The built application started twice on one display with one home: the second start says
// that Quillmere is already running and ends with status 0, the first runs on untouched; a
// lock left by a run that was killed does not stop the next start, nor one whose owner cannot
// be read; the display is the same display under another spelling of its name; a runtime
// folder where no lock can be made says so and the start runs on.
#include "AppSession.h"

#include <QSysInfo>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace quillmere::test;

namespace {

// A fresh home whose runtime folder is a folder of the test's own, on the test session's display.
class SingleInstanceRuns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (display.isEmpty())
            GTEST_SKIP() << "needs the X server that scripts/test starts";
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        env = freshHome(home.path(), display);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    QStringList locks() const
    {
        return QDir(runtime).entryList({QStringLiteral("quillmere-*.lock")}, QDir::Files);
    }
    // Starts the application and waits for its wizard.
    bool startApp(Child &app)
    {
        app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
        return wizardShown(display);
    }

    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    QTemporaryDir home;
    const QString runtime = home.path() + QStringLiteral("/runtime");
    QProcessEnvironment env;
};

bool noWizard(const QString &display)
{
    return waitUntil([&] {
        QString found;
        xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")}, display,
                &found);
        return found.trimmed().isEmpty();
    });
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

// What a full disk or a crash while writing leaves, and a process of another program under the
// lock's number: none of them is a running Quillmere, so the next start takes the lock over.
TEST_F(SingleInstanceRuns, ALockWhoseOwnerIsNotARunningQuillmereIsTakenOver)
{
    {
        // Killed: its lock stays behind.
        Child first(QStringLiteral("first run"));
        ASSERT_TRUE(startApp(first));
        first.killNow();
    }
    ASSERT_TRUE(noWizard(display));
    ASSERT_EQ(locks().size(), 1) << locks().join(' ').toStdString();
    const QString lock = runtime + QLatin1Char('/') + locks().first();
    const QByteArray contents[] = {
        QByteArray(),
        QByteArray("\n\n"),
        QByteArray("not a number\nquillmere\n"),
        QByteArray::number(qint64(::getpid())) + "\nquillmere\n" + QSysInfo::machineHostName().toUtf8() + "\n",
    };
    for (const QByteArray &content : contents) {
        SCOPED_TRACE(content.toStdString());
        QFile file(lock);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(content);
        file.close();
        Child next(QStringLiteral("next run"));
        EXPECT_TRUE(startApp(next)) << next.lines().join('\n').toStdString();
        EXPECT_FALSE(next.lineStartingWith(QStringLiteral("Quillmere is already running")).has_value());
        next.killNow();
        ASSERT_TRUE(noWizard(display));
    }
}

// ":N.0" names the screen of the same server as ":N": it is the same run.
TEST_F(SingleInstanceRuns, TheDisplayUnderAnotherNameIsTheSameRun)
{
    Child first(QStringLiteral("first run"));
    ASSERT_TRUE(startApp(first));

    QProcessEnvironment screen = env;
    screen.insert(QStringLiteral("DISPLAY"), display + QStringLiteral(".0"));
    QProcess second;
    second.setProcessEnvironment(screen);
    second.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(second.waitForFinished(60000));
    EXPECT_EQ(second.exitCode(), 0);
    EXPECT_EQ(QString::fromUtf8(second.readAllStandardOutput()),
              QStringLiteral("Quillmere is already running (process %1); this start ends.\n").arg(first.processId()));
}

// A runtime folder where nothing can be made (read-only here) gives one line, and the start runs.
TEST_F(SingleInstanceRuns, NoLockCanBeMadeIsSaidAndTheStartRuns)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "makes the folder immutable (chattr), which needs root";
    if (!run(QStringLiteral("chattr"), {QStringLiteral("+i"), runtime}))
        GTEST_SKIP() << "this file system has no immutable folders";
    struct Unlock {
        QString folder;
        ~Unlock() { run(QStringLiteral("chattr"), {QStringLiteral("-i"), folder}); }
    } unlock{runtime};
    ASSERT_FALSE(QFile(runtime + QStringLiteral("/probe")).open(QIODevice::WriteOnly)) << "the folder is read-only";

    Child app(QStringLiteral("app"));
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("No lock against a second run could be made at "), 60s))
        << app.lines().join('\n').toStdString();
    const QString line = *app.lineStartingWith(QStringLiteral("No lock against a second run could be made at "));
    EXPECT_TRUE(line.startsWith(QStringLiteral("No lock against a second run could be made at ") + runtime
                                + QStringLiteral("/quillmere-")))
        << line.toStdString();
    EXPECT_TRUE(line.endsWith(QStringLiteral(" (Operation not permitted); this start runs without one."))) << line.toStdString();
    EXPECT_TRUE(wizardShown(display));
    EXPECT_FALSE(app.lineStartingWith(QStringLiteral("Quillmere is already running")).has_value());
}

// The built application started twice on one display with one home: the second start says
// that Quillmere is already running and ends with status 0, the first runs on untouched; a
// lock that no process holds does not stop the next start, whatever it names; the display is
// the same display under another spelling of its name; with a runtime folder where no lock
// can be made the display alone keeps it to one run. Every start says in one line what it
// did with the lock.
#include "AppSession.h"
#include "ReadOnlyFolder.h"

#include <QSysInfo>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <optional>
#include <unistd.h>

using namespace std::chrono_literals;
using namespace quillmere::test;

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
    // Starts the application with the runtime folder read-only.
    void startReadOnly(Child &app)
    {
        app.start(QStringLiteral("unshare"), readOnlyFolderStart(runtime, QStringLiteral(QUILLMERE_BINARY)), env);
    }

    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    QTemporaryDir home;
    const QString runtime = home.path() + QStringLiteral("/runtime");
    QProcessEnvironment env;
};

namespace {

// The one line a start says about the lock (the lock, the display, or the other run), or
// what it said instead.
std::string lockLine(const QStringList &lines)
{
    const QStringList said = lines.filter(QRegularExpression(QStringLiteral("^(Lock against a second run |No lock "
                                                                            "|Quillmere is already running)")));
    if (said.size() != 1)
        return "(" + std::to_string(said.size()) + " lines on the lock: " + said.join(" | ").toStdString() + ")";
    return said.first().toStdString();
}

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

// What a kill, a full disk or a crash while writing leaves, and processes under the lock's
// number that do not hold it, one of them a program named as ours: the next start takes the
// lock over and says what it found.
TEST_F(SingleInstanceRuns, ALockThatNoProcessHoldsIsTakenOver)
{
    qint64 killed = 0;
    {
        Child first(QStringLiteral("first run"));
        ASSERT_TRUE(startApp(first));
        ASSERT_EQ(locks().size(), 1) << locks().join(' ').toStdString();
        EXPECT_EQ(lockLine(first.lines()),
                  QStringLiteral("Lock against a second run made at %1/%2.").arg(runtime, locks().first()).toStdString());
        killed = first.processId();
        first.killNow();
    }
    ASSERT_TRUE(noWizard(display));
    ASSERT_EQ(locks().size(), 1) << "a killed run leaves its lock behind";
    const QString lock = runtime + QLatin1Char('/') + locks().first();

    // Another program's process under the name of ours, the lock naming it.
    QTemporaryDir bin;
    const QString namesake = bin.filePath(QStringLiteral("quillmere"));
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), namesake));
    QProcess sleeper;
    sleeper.start(namesake, {QStringLiteral("600")});
    ASSERT_TRUE(sleeper.waitForStarted());

    const QByteArray host = QSysInfo::machineHostName().toUtf8();
    const struct {
        const char *name;
        std::optional<QByteArray> content; // none: as the killed run left it
        QString found;
    } cases[] = {
        {"killed", std::nullopt, QStringLiteral("it named process %1, which has ended").arg(killed)},
        {"empty", QByteArray(), QStringLiteral("it was empty")},
        {"blank lines", QByteArray("\n\n"), QStringLiteral("it was empty")},
        {"no number", QByteArray("not a number\nquillmere\n"), QStringLiteral("it named no process")},
        {"another program", QByteArray::number(qint64(::getpid())) + "\nquillmere\n" + host + "\n",
         QStringLiteral("it named process %1, which does not hold it").arg(::getpid())},
        {"a namesake", QByteArray::number(sleeper.processId()) + "\nquillmere\n" + host + "\n",
         QStringLiteral("it named process %1, which does not hold it").arg(sleeper.processId())},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.content) {
            QFile file(lock);
            ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            file.write(*c.content);
        }
        Child next(QStringLiteral("next run"));
        EXPECT_TRUE(startApp(next)) << next.lines().join('\n').toStdString();
        EXPECT_EQ(lockLine(next.lines()),
                  QStringLiteral("Lock against a second run taken over at %1 (%2).").arg(lock, c.found).toStdString())
            << next.lines().join('\n').toStdString();
        next.killNow();
        ASSERT_TRUE(noWizard(display));
    }
    sleeper.kill();
    sleeper.waitForFinished();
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

// A runtime folder where no lock can be made (read-only): one line says so, the start runs,
// and the display keeps a second start away, 4 s later or at the same moment.
TEST_F(SingleInstanceRuns, AReadOnlyRuntimeFolderStillGivesOneRun)
{
    if (const QString why = noReadOnlyFolder(runtime); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    const QString said = QStringLiteral("No lock against a second run could be made at %1/quillmere-").arg(runtime);

    {
        Child first(QStringLiteral("first run"));
        startReadOnly(first);
        ASSERT_TRUE(wizardShown(display)) << first.lines().join('\n').toStdString();
        const QString line = QString::fromStdString(lockLine(first.lines()));
        ASSERT_TRUE(line.startsWith(said)) << line.toStdString();
        EXPECT_TRUE(line.contains(QStringLiteral(" (Read-only file system); the display's selection QUILLMERE_S0_")))
            << line.toStdString();
        EXPECT_TRUE(line.endsWith(QStringLiteral(" alone keeps this the one run."))) << line.toStdString();

        pause(4s);
        Child second(QStringLiteral("second run"));
        startReadOnly(second);
        ASSERT_TRUE(waitUntil([&] { return !second.running(); }, 60s));
        EXPECT_TRUE(second.endedCleanly());
        EXPECT_EQ(second.lines(), QStringList{QStringLiteral("Quillmere is already running (process %1); this start ends.")
                                                  .arg(first.processId())});
        EXPECT_TRUE(first.running()) << "the first run is untouched";
        first.killNow();
    }
    ASSERT_TRUE(noWizard(display));

    // Both at once: the display decides which one runs.
    Child one(QStringLiteral("one")), other(QStringLiteral("other"));
    startReadOnly(one);
    startReadOnly(other);
    ASSERT_TRUE(waitUntil([&] { return !one.running() || !other.running(); }, 60s));
    Child &ended = one.running() ? other : one;
    Child &runs = one.running() ? one : other;
    EXPECT_TRUE(ended.endedCleanly());
    EXPECT_EQ(ended.lines(), QStringList{QStringLiteral("Quillmere is already running (process %1); this start ends.")
                                             .arg(runs.processId())});
    EXPECT_TRUE(wizardShown(display));
    EXPECT_TRUE(runs.running());
}

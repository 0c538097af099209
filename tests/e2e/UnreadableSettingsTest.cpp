// The built application over a settings file that cannot be read (garbage in its place, a
// folder, a FIFO): the file is kept aside beside it, dated, before anything is written; the
// start says so in one line and the wizard comes up with new settings. Settings that cannot be
// written are said once, in the log and in the wizard.
#include "AppSession.h"
#include "ReadOnlyFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace std::chrono_literals;
using namespace quillmere::test;

TEST(UnreadableSettings, TheAppKeepsTheFileAsideSaysSoAndStartsAnew)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "needs the X server and tray host that scripts/test starts";
    static const char kGarbage[] = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR this is not a settings file\n\xff\xfe\xfd";
    const QByteArray garbage(kGarbage, sizeof kGarbage - 1);
    const struct {
        const char *name;
        bool folder;
        const char *reason;
    } cases[] = {
        {"garbage", false, "the file is not in the settings format"},
        {"a folder", true, "a folder is in its place"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir home;
        ASSERT_TRUE(home.isValid());
        const QProcessEnvironment env = freshHome(home.path(), display);
        const QString folder = home.filePath(QStringLiteral(".config/Quillmere"));
        const QString conf = folder + QStringLiteral("/Quillmere.conf");
        ASSERT_TRUE(QDir().mkpath(c.folder ? conf : folder));
        {
            QFile f(c.folder ? conf + QStringLiteral("/inside") : conf);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(garbage);
        }

        Child app(QStringLiteral("quillmere"));
        app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
        const QString said = QStringLiteral("Stored settings could not be read (%1): kept the file as ").arg(c.reason);
        ASSERT_TRUE(app.waitForLine(said, 30s)) << app.lines().join('\n').toStdString();
        const QString line = *app.lineStartingWith(said);
        EXPECT_TRUE(line.endsWith(QStringLiteral(" and started with new settings"))) << line.toStdString();
        const QStringList kept = QDir(folder).entryList({QStringLiteral("Quillmere.conf.unreadable-*")}, QDir::AllEntries);
        ASSERT_EQ(kept.size(), 1);
        EXPECT_TRUE(line.contains(folder + QLatin1Char('/') + kept[0])) << line.toStdString();
        // New settings: no provider, so the wizard opens.
        QString found;
        EXPECT_TRUE(waitUntil([&] {
            return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")},
                           display, &found) && !found.trimmed().isEmpty();
        }, 30s));
        app.stop();

        QFile old(folder + QLatin1Char('/') + kept[0] + (c.folder ? QStringLiteral("/inside") : QString()));
        ASSERT_TRUE(old.open(QIODevice::ReadOnly));
        EXPECT_EQ(old.readAll(), garbage) << "the old file stays as it was";
        EXPECT_TRUE(QFileInfo(conf).isFile()) << "the new settings have a file of their own";
        EXPECT_EQ(QDir(folder).entryList({QStringLiteral("Quillmere.conf.unreadable-*")}, QDir::AllEntries).size(), 1);
    }
}

// A fresh home on the test session's display whose settings folder is made; conf is the
// settings file's path in it.
class SettingsFileInTheWay : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (display.isEmpty())
            GTEST_SKIP() << "needs the X server and tray host that scripts/test starts";
        ASSERT_TRUE(QDir().mkpath(folder));
    }

    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    QTemporaryDir home;
    const QProcessEnvironment env = freshHome(home.path(), display);
    const QString folder = home.filePath(QStringLiteral(".config/Quillmere"));
    const QString conf = folder + QStringLiteral("/Quillmere.conf");
};

// Opening a FIFO for reading waits for a writer: the start would hang before its tray and log.
TEST_F(SettingsFileInTheWay, AFifoIsKeptAsideAndTheAppStarts)
{
    ASSERT_EQ(::mkfifo(QFile::encodeName(conf).constData(), 0600), 0);
    Child app(QStringLiteral("quillmere"));
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    const QString said = QStringLiteral("Stored settings could not be read (it is not a regular file): kept the file as ");
    ASSERT_TRUE(app.waitForLine(said, 60s)) << app.lines().join('\n').toStdString();
    EXPECT_TRUE(wizardShown(display));
    app.stop();
    EXPECT_TRUE(app.endedCleanly());
    EXPECT_TRUE(QFileInfo(conf).isFile());
    EXPECT_EQ(QDir(folder).entryList({QStringLiteral("Quillmere.conf.unreadable-*")}, QDir::System).size(), 1);
}

// A FIFO that cannot be moved aside (its folder read-only): it is never opened, and the start
// runs on with its settings in memory, which the log says once.
TEST_F(SettingsFileInTheWay, AFifoThatStaysInPlaceIsNotOpenedAndTheAppStarts)
{
    if (const QString why = noReadOnlyFolder(folder); !why.isEmpty())
        GTEST_SKIP() << why.toStdString();
    ASSERT_EQ(::mkfifo(QFile::encodeName(conf).constData(), 0600), 0);
    Child app(QStringLiteral("quillmere"));
    app.start(QStringLiteral("unshare"), readOnlyFolderStart(folder, QStringLiteral(QUILLMERE_BINARY)), env);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Stored settings could not be read (it is not a regular file), and the "
                                               "file %1 could not be kept aside (Read-only file system)")
                                    .arg(conf),
                                60s))
        << app.lines().join('\n').toStdString();
    EXPECT_TRUE(wizardShown(display)) << app.lines().join('\n').toStdString();
    app.stop();
    EXPECT_TRUE(app.endedCleanly());
    EXPECT_EQ(app.lines().filter(QStringLiteral("Settings could not be written to ")),
              QStringList{QStringLiteral("Settings could not be written to %1 (it is not a regular file); what is set holds "
                                          "until Quillmere ends")
                                          .arg(conf)});
    struct stat st {};
    ASSERT_EQ(::lstat(QFile::encodeName(conf).constData(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO stays as it was";
}

// The settings file a link to a folder that is gone: nothing set reaches the disk, which the
// log says once and the wizard shows above its steps.
TEST_F(SettingsFileInTheWay, WritesThatFailAreSaidOnceAndInTheWizard)
{
    ASSERT_TRUE(QFile::link(home.filePath(QStringLiteral("gone/Quillmere.conf")), conf));
    Child app(QStringLiteral("quillmere"));
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    const QString said = QStringLiteral("Settings could not be written to %1 (").arg(conf);
    ASSERT_TRUE(app.waitForLine(said, 60s)) << app.lines().join('\n').toStdString();
    ASSERT_TRUE(wizardShown(display));
    EXPECT_TRUE(screenshot(display, QStringLiteral("settings-unwritable-wizard"), home.path()));
    app.stop();
    int saidTimes = 0;
    for (const QString &line : app.lines())
        saidTimes += line.startsWith(said) ? 1 : 0;
    EXPECT_EQ(saidTimes, 1) << app.lines().join('\n').toStdString();
    EXPECT_FALSE(QFileInfo::exists(conf)) << "nothing reached the disk";
}

// The built application over a settings file that cannot be read (garbage in its place, or a
// folder): the file is kept aside beside it, dated, before anything is written; the start
// says so in one line and the wizard comes up with new settings.
#include "AppSession.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

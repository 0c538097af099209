// The built application on the test X server with the tray host: a first launch shows the
// setup wizard, and Quit from the tray menu ends the run even though the wizard is open.
#include "AppSession.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

using namespace std::chrono_literals;
using namespace quillmere::test;

TEST(TrayQuit, QuitFromTheTrayMenuEndsTheRunWithTheWizardOpen)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "needs the X server and tray host that scripts/test starts";
    ASSERT_FALSE(QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty());

    QTemporaryDir home;
    const QProcessEnvironment env = freshHome(home.path(), display);

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(app.waitForStarted());

    // Empty settings: no speech provider, so the wizard opens once the models have loaded.
    QString found;
    ASSERT_TRUE(waitUntil([&] {
        return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")},
                       display, &found) && !found.trimmed().isEmpty();
    }, 30s)) << app.readAllStandardOutput().toStdString();
    EXPECT_EQ(app.state(), QProcess::Running);

    // The tray host sits at the top right; ours is its only icon.
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("1264"), QStringLiteral("16"),
                         QStringLiteral("click"), QStringLiteral("1")}, display));
    // The menu takes its key once it is up, and nothing shows when that is: Ctrl+Q again until
    // the run ends (elsewhere the key does nothing).
    bool ended = false;
    for (int attempt = 0; attempt < 20 && !ended; ++attempt) {
        ASSERT_TRUE(xdotool({QStringLiteral("key"), QStringLiteral("ctrl+q")}, display));
        ended = app.waitForFinished(500);
    }
    ASSERT_TRUE(ended || app.waitForFinished(10000)) << "Quit must end the run";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app.exitCode(), 0);
}

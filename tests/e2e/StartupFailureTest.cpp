// The built application as a process: a composition that fails stops the program at once
// with the failure line on standard error, and so does a start without an X server.
#include "support/FreshHome.h"

#include <QFile>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <optional>

using quillmere::test::freshHome;

TEST(StartupFailure, AModelsFolderThatCannotBeCreatedStopsTheProgram)
{
    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    // The data folder is a plain file, so the models folder below it cannot be made.
    const QString blocker = work.filePath(QStringLiteral("data-is-a-file"));
    QFile file(blocker);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();

    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty())
        GTEST_SKIP() << "QUILLMERE_TEST_DISPLAY is not set (run through scripts/test)";
    QProcessEnvironment env = freshHome(work.path(), display);
    env.insert(QStringLiteral("XDG_DATA_HOME"), blocker);

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(QUILLMERE_BINARY), {});
    ASSERT_TRUE(app.waitForFinished(30000)) << "the program must stop by itself";
    EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
    EXPECT_NE(app.exitCode(), 0);
    const QString err = QString::fromUtf8(app.readAllStandardError());
    const QString out = QString::fromUtf8(app.readAllStandardOutput());
    // The line names the folder and the system's reason.
    EXPECT_TRUE(err.contains(QStringLiteral("Failed to initialize app: cannotCreateFolder(\"%1/Quillmere\", \"Not a directory\")")
                                 .arg(blocker)))
        << err.toStdString();
    // Beside the start's one line about its lock, nothing else starts.
    QStringList lines = out.split(u'\n', Qt::SkipEmptyParts);
    lines.removeIf([](const QString &line) { return line.startsWith(QStringLiteral("Lock against a second run made at ")); });
    EXPECT_TRUE(lines.isEmpty()) << "nothing else starts: " << out.toStdString();
}

// Without an X server the program says what it needs, in one line, and ends with status 1
// (no abort, so no core dump).
TEST(StartupFailure, NoDisplayIsToldInOneLine)
{
    const struct {
        const char *name;
        std::optional<QString> display;  // none: unset
    } cases[] = {
        {"DISPLAY unset", std::nullopt},
        {"DISPLAY naming no server", QStringLiteral(":4711")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir work;
        ASSERT_TRUE(work.isValid());
        QProcessEnvironment env = freshHome(work.path(), c.display.value_or(QString()));
        if (!c.display)
            env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));

        QProcess app;
        app.setProcessEnvironment(env);
        app.start(QStringLiteral(QUILLMERE_BINARY), {});
        ASSERT_TRUE(app.waitForFinished(30000)) << "the program must stop by itself";
        EXPECT_EQ(app.exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(app.exitCode(), 1);
        EXPECT_EQ(QString::fromUtf8(app.readAllStandardError()).toStdString(),
                  "Quillmere needs an X11 session (or XWayland) to watch the hotkey and paste; no display was found "
                  "at \"" + c.display.value_or(QString()).toStdString() + "\".\n");
        EXPECT_TRUE(app.readAllStandardOutput().isEmpty());
    }
}

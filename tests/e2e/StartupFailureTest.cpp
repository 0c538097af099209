// The built application as a process: a composition that fails stops the program at once
// with the failure line on standard error.
#include "support/FreshHome.h"

#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <gtest/gtest.h>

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

    QProcessEnvironment env = freshHome(work.path(), {});
    env.insert(QStringLiteral("XDG_DATA_HOME"), blocker);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.remove(QStringLiteral("DISPLAY"));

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
    EXPECT_TRUE(out.isEmpty()) << "nothing else starts: " << out.toStdString();
}

#pragma once
// What the end-to-end tests share: child processes read line by line, the X tools (xdotool,
// import); the environment of a fresh HOME and speech for the microphone come from support/.
#include "configuration/SettingsFeature.h"
#include "platform/UserDefaults.h"
#include "support/FreshHome.h"
#include "support/SpeechClip.h"
#include "support/async.h"

#include <QByteArray>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTimer>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

namespace quillmere::test {

using namespace std::chrono_literals;

// A child process whose standard output is kept line by line.
class Child {
public:
    explicit Child(const QString &name) : m_name(name)
    {
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            m_buffer += m_process.readAllStandardOutput();
            int nl;
            while ((nl = m_buffer.indexOf('\n')) >= 0) {
                m_lines << QString::fromUtf8(m_buffer.left(nl));
                m_buffer.remove(0, nl + 1);
            }
        });
    }
    ~Child() { stop(); }
    void start(const QString &program, const QStringList &args, const QProcessEnvironment &env)
    {
        m_process.setProcessEnvironment(env);
        m_process.start(program, args);
        ASSERT_TRUE(m_process.waitForStarted(10000)) << m_name.toStdString();
    }
    // Asks the process to end (SIGTERM), and kills it when it has not within 5 s.
    void stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.terminate();
        if (!m_process.waitForFinished(5000)) {
            m_process.kill();
            m_process.waitForFinished(2000);
        }
    }
    void send(const QByteArray &line) { m_process.write(line + '\n'); }
    qint64 processId() const { return m_process.processId(); }
    // Ends the process at once (SIGKILL), as a crash would, and waits for its end.
    void killNow()
    {
        if (m_process.state() == QProcess::NotRunning)
            return;
        m_process.kill();
        m_process.waitForFinished(10000);
    }
    // After stop: whether the process ended by itself, with exit code 0, once asked to.
    bool endedCleanly() const
    {
        return m_process.state() == QProcess::NotRunning && m_process.exitStatus() == QProcess::NormalExit
               && m_process.exitCode() == 0;
    }
    bool waitForLine(const QString &prefix, std::chrono::milliseconds limit = startLimit, int from = 0)
    {
        return waitUntil([&] { return lineStartingWith(prefix, from).has_value(); }, limit);
    }
    std::optional<QString> lineStartingWith(const QString &prefix, int from = 0) const
    {
        for (int i = from; i < m_lines.size(); ++i)
            if (m_lines[i].startsWith(prefix))
                return m_lines[i];
        return std::nullopt;
    }
    QStringList lines() const { return m_lines; }
    // Everything it wrote, for a failure message.
    std::string log() { return (m_lines.join(QLatin1Char('\n')) + QLatin1Char('\n') + errors()).toStdString(); }
    QString errors() { return QString::fromUtf8(m_process.readAllStandardError()); }
    bool running() const { return m_process.state() == QProcess::Running; }

private:
    QString m_name;
    QProcess m_process;
    QByteArray m_buffer;
    QStringList m_lines;
};

inline bool haveTool(const char *name)
{
    return !QStandardPaths::findExecutable(QString::fromUtf8(name)).isEmpty();
}

inline bool run(const QString &program, const QStringList &args,
                const QProcessEnvironment &env = QProcessEnvironment::systemEnvironment(), QString *out = nullptr)
{
    QProcess p;
    p.setProcessEnvironment(env);
    p.start(program, args);
    const bool ok = p.waitForFinished(60000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (out)
        *out = QString::fromUtf8(p.readAllStandardOutput());
    return ok;
}

// Keeps the event loop turning for a while.
inline void pause(std::chrono::milliseconds ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// xdotool on the given display; its standard output in out.
inline bool xdotool(const QStringList &args, const QString &display, QString *out = nullptr)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    return run(QStringLiteral("xdotool"), args, env, out);
}

// The whole screen as a PNG under $QUILLMERE_TEST_ARTIFACTS/ui (or fallbackDir).
// Whether the setup wizard's window is on the display (a run with empty settings is up).
inline bool wizardShown(const QString &display, std::chrono::milliseconds limit = 30s)
{
    return waitUntil([&] {
        QString found;
        return xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Quillmere Setup$")},
                       display, &found) && !found.trimmed().isEmpty();
    }, limit);
}

inline bool screenshot(const QString &display, const QString &name, const QString &fallbackDir)
{
    const QString dir = qEnvironmentVariable("QUILLMERE_TEST_ARTIFACTS", fallbackDir) + QStringLiteral("/ui");
    QDir().mkpath(dir);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    return run(QStringLiteral("import"),
               {QStringLiteral("-window"), QStringLiteral("root"), dir + QLatin1Char('/') + name + QStringLiteral(".png")},
               env);
}

// The former name of spokenSamples (support/SpeechClip.h); the folder is not needed.
inline std::vector<qint16> speechSamples(const QString &text, const QString &)
{
    return spokenSamples(text);
}

// Prepared settings of a fresh HOME: an OpenAI transcription endpoint as the active speech
// provider with its key in the session keyring, the hotkey Right Alt (61), no correction.
inline void useRemoteSpeechProvider(const QString &home, const QString &providerId, const QString &endpoint,
                                    const QString &key)
{
    QDir().mkpath(home + QStringLiteral("/.config/Quillmere"));
    UserDefaults defaults = UserDefaults::atFile(home + QStringLiteral("/.config/Quillmere/Quillmere.conf"));
    SettingsFeature settings(defaults);
    RemoteASRProvider provider(providerId, QStringLiteral("Fake OpenAI"), RemoteASRProviderType::openai, endpoint,
                               QStringLiteral("gpt-4o-mini-transcribe"), QString(), QString(), QString());
    provider.storeAPIKey(key);
    ASSERT_TRUE(provider.isConfigured()) << "the key must reach the session keyring";
    settings.mutateASRConfig([&](ASRProviderConfig &c) {
        c.remoteProviders = {provider};
        c.activeProvider = ActiveASRProvider::remote(providerId);
    });
    settings.setHotkeyKeyCode(61);
    settings.setCorrectionEnabled(false);
    defaults.sync();
}

// The target window (with its first clipboard text), then the application, both on env;
// back once the application has registered its hotkey and the target holds the focus.
inline void startTargetAndApp(Child &target, const QString &clipboard, Child &app, const QProcessEnvironment &env,
                              std::chrono::milliseconds registration = startLimit)
{
    target.start(QStringLiteral(QUILLMERE_E2E_TARGET), {clipboard}, env);
    ASSERT_TRUE(target.waitForLine(QStringLiteral("READY"))) << target.errors().toStdString();
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Hotkey registered: Hold configured key to record, release to transcribe"),
                                registration))
        << app.log();
    target.send("focus");
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUSED:1")));
}

} // namespace quillmere::test

// A new user's first start of the built application in a real session: fresh HOME, the test
// X server with the tray host, the session keyring, the virtual microphone, and one loopback
// server standing in for OpenAI (model listing and transcription). The wizard is walked with
// clicks and keys only: OpenAI speech with a key and a listed model, the hotkey recorded by
// pressing Right Control, a dictation into the try-it-out box, "Start Using Quillmere"; then
// the recorded key dictates into another window.
#include "AppSession.h"
#include "configuration/SettingsFeature.h"
#include "dictation/MicFeeder.h"
#include "platform/UserDefaults.h"

#include <QPoint>
#include <QTemporaryDir>
#include <httplib.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <mutex>
#include <thread>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QString kAnswer = QStringLiteral("Hello from the fake server.");
const QString kOldClipboard = QStringLiteral("what was on the clipboard before");
const std::string kKey = "sk-wizard-e2e";
constexpr int kRightControlKeycode = 105;
constexpr qint64 kRightControlCode = 62;

// OpenAI's model listing (for kKey only) and transcription endpoint on 127.0.0.1.
class FakeOpenAI {
public:
    struct Upload {
        std::string authorization;
        std::string model;
        size_t bytes = 0;
    };

    FakeOpenAI()
    {
        m_server.Get("/v1/models", [this](const httplib::Request &req, httplib::Response &res) {
            {
                std::lock_guard lock(m_mutex);
                ++m_listings;
            }
            if (req.get_header_value("Authorization") != "Bearer " + kKey) {
                res.status = 401;
                res.set_content(R"({"error":{"message":"Incorrect API key provided"}})", "application/json");
                return;
            }
            res.set_content(R"({"object":"list","data":[{"id":"whisper-1"},{"id":"gpt-4o"},)"
                            R"({"id":"gpt-4o-transcribe"},{"id":"gpt-4o-mini-transcribe"}]})",
                            "application/json");
        });
        m_server.Post("/v1/audio/transcriptions", [this](const httplib::Request &req, httplib::Response &res) {
            Upload u;
            u.authorization = req.get_header_value("Authorization");
            if (req.has_file("model"))
                u.model = req.get_file_value("model").content;
            if (req.has_file("file"))
                u.bytes = req.get_file_value("file").content.size();
            {
                std::lock_guard lock(m_mutex);
                m_uploads.push_back(u);
            }
            res.set_content("{\"text\":\"" + kAnswer.toStdString() + "\"}", "application/json");
        });
        m_server.set_keep_alive_max_count(1);
        m_port = m_server.bind_to_any_port("127.0.0.1");
        m_thread = std::thread([this] { m_server.listen_after_bind(); });
        while (!m_server.is_running())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ~FakeOpenAI()
    {
        m_server.stop();
        m_thread.join();
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(m_port); }
    int listings()
    {
        std::lock_guard lock(m_mutex);
        return m_listings;
    }
    std::vector<Upload> uploads()
    {
        std::lock_guard lock(m_mutex);
        return m_uploads;
    }

private:
    httplib::Server m_server;
    std::thread m_thread;
    int m_port = 0;
    std::mutex m_mutex;
    int m_listings = 0;
    std::vector<Upload> m_uploads;
};

// The wizard window on the X server; clicks land at points of its 500 x 600 layout.
class Wizard {
public:
    explicit Wizard(QString display) : m_display(std::move(display)) {}

    bool find(std::chrono::milliseconds limit)
    {
        return waitUntil([&] {
            QString ids;
            if (!xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                          QStringLiteral("^Quillmere Setup$")},
                         m_display, &ids))
                return false;
            const QStringList found = ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
            if (found.isEmpty())
                return false;
            m_id = found.first().trimmed();
            QString geometry;
            if (!xdotool({QStringLiteral("getwindowgeometry"), QStringLiteral("--shell"), m_id}, m_display, &geometry))
                return false;
            for (const QString &line : geometry.split(QLatin1Char('\n'))) {
                if (line.startsWith(QStringLiteral("X=")))
                    m_x = line.mid(2).toInt();
                else if (line.startsWith(QStringLiteral("Y=")))
                    m_y = line.mid(2).toInt();
            }
            return true;
        }, limit);
    }
    bool visible()
    {
        QString ids;
        xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                 QStringLiteral("^Quillmere Setup$")},
                m_display, &ids);
        return !ids.trimmed().isEmpty();
    }
    bool click(int x, int y)
    {
        const bool ok = xdotool({QStringLiteral("mousemove"), QString::number(m_x + x), QString::number(m_y + y),
                                 QStringLiteral("click"), QStringLiteral("1")},
                                m_display);
        pause(400ms);
        return ok;
    }
    bool key(const QString &keys)
    {
        const bool ok = xdotool({QStringLiteral("key"), keys}, m_display);
        pause(300ms);
        return ok;
    }
    bool type(const QString &text)
    {
        return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text}, m_display);
    }
    bool focus() { return xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), m_id}, m_display); }

    // Points of the layout (the wizard's screenshots show them).
    static constexpr QPoint continueButton{432, 568};
    static constexpr QPoint startUsing{392, 565};
    static constexpr QPoint providerPicker{278, 252};
    static constexpr QPoint apiKeyField{275, 328};
    static constexpr QPoint modelPicker{270, 362};
    static constexpr QPoint recorder{250, 237};
    static constexpr QPoint tryItOut{250, 420};
    bool click(QPoint p) { return click(p.x(), p.y()); }

private:
    QString m_display;
    QString m_id;
    int m_x = 0;
    int m_y = 0;
};

// Holds the key (an X key code) while the speech plays into the microphone, then lets go.
void dictate(Display *x, int keycode, const std::vector<qint16> &speech)
{
    XTestFakeKeyEvent(x, unsigned(keycode), True, CurrentTime);
    XFlush(x);
    {
        MicFeeder feeder(speech);
        while (!feeder.done())
            pause(50ms);
        EXPECT_FALSE(feeder.failed()) << "the microphone's FIFO took the speech";
    }
    pause(200ms);
    XTestFakeKeyEvent(x, unsigned(keycode), False, CurrentTime);
    XFlush(x);
}

} // namespace

TEST(WizardEndToEnd, ANewUserSetsUpOpenAIAndTheHotkeyThenDictatesIntoAnotherWindow)
{
    const QString display = qEnvironmentVariable("QUILLMERE_TEST_DISPLAY");
    if (display.isEmpty() || !micFifo() || qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "needs the X server, tray, keyring and virtual microphone that scripts/test starts";
    ASSERT_TRUE(haveTool("xdotool") && haveTool("import") && haveTool("espeak-ng") && haveTool("sox"));

    QTemporaryDir work;
    ASSERT_TRUE(work.isValid());
    const QString home = work.filePath(QStringLiteral("home"));
    const std::vector<qint16> speech = speechSamples(QStringLiteral("Quillmere turns speech into text"), work.path());
    ASSERT_GT(speech.size(), size_t(16000));

    FakeOpenAI openAI;
    QProcessEnvironment env = freshHome(home, display);
    env.insert(QStringLiteral("QUILLMERE_TEST_VENDOR_URL"), openAI.origin());
    env.insert(QStringLiteral("HF_ENDPOINT"), openAI.origin()); // nothing of the hub's is asked for

    Child target(QStringLiteral("target"));
    target.start(QStringLiteral(QUILLMERE_E2E_TARGET), {kOldClipboard}, env);
    ASSERT_TRUE(target.waitForLine(QStringLiteral("READY"))) << target.errors().toStdString();

    Child app(QStringLiteral("quillmere"));
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    auto appLog = [&] { return (app.lines().join('\n') + QLatin1Char('\n') + app.errors()).toStdString(); };

    // Nothing configured: the wizard opens. On this session input access and the microphone
    // are there, so it asks for speech, the shortcut, and ends on the ready step.
    Wizard wizard(display);
    ASSERT_TRUE(wizard.find(60s)) << appLog();
    pause(1500ms);
    ASSERT_TRUE(wizard.focus());
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-speech-start"), work.path()));

    // Speech: OpenAI from the picker, the key typed, a model from the vendor's list.
    ASSERT_TRUE(wizard.click(Wizard::providerPicker));
    ASSERT_TRUE(wizard.key(QStringLiteral("Down")));
    ASSERT_TRUE(wizard.key(QStringLiteral("Return")));
    ASSERT_TRUE(wizard.click(Wizard::apiKeyField));
    ASSERT_TRUE(wizard.type(QString::fromStdString(kKey)));
    ASSERT_TRUE(waitUntil([&] { return openAI.listings() > 0; }, 20s)) << "the model list is asked for";
    pause(1500ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-speech-openai-key"), work.path()));
    // Listed in order: "Select a model", GPT-4o Mini Transcribe, GPT-4o Transcribe, Whisper-1.
    ASSERT_TRUE(wizard.click(Wizard::modelPicker));
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-speech-openai-model-list"), work.path()));
    ASSERT_TRUE(wizard.key(QStringLiteral("Down")));
    ASSERT_TRUE(wizard.key(QStringLiteral("Down")));
    ASSERT_TRUE(wizard.key(QStringLiteral("Return")));
    pause(700ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-speech-openai-chosen"), work.path()));
    ASSERT_TRUE(wizard.click(Wizard::continueButton));

    // Shortcut: the step hands the default key to the hotkey watch.
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Hotkey registered"), 20s)) << appLog();
    pause(700ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-shortcut"), work.path()));
    ASSERT_TRUE(wizard.click(Wizard::recorder));
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-shortcut-recording-key"), work.path()));
    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);
    XTestFakeKeyEvent(x, kRightControlKeycode, True, CurrentTime);
    XTestFakeKeyEvent(x, kRightControlKeycode, False, CurrentTime);
    XFlush(x);
    pause(700ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-shortcut-key-recorded"), work.path()));

    // Try it out: the new key dictates into the box.
    ASSERT_TRUE(wizard.click(Wizard::tryItOut));
    const int beforeTry = int(app.lines().size());
    dictate(x, kRightControlKeycode, speech);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("[Recording] Complete: raw=\"") + kAnswer, 30s, beforeTry)) << appLog();
    pause(1500ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-shortcut-try-it-out-result"), work.path()));
    // Read the box back through the clipboard once the old clipboard is back.
    bool inTheBox = false;
    for (int attempt = 0; attempt < 10 && !inTheBox; ++attempt) {
        ASSERT_TRUE(wizard.click(Wizard::tryItOut));
        ASSERT_TRUE(wizard.key(QStringLiteral("ctrl+a")));
        ASSERT_TRUE(wizard.key(QStringLiteral("ctrl+c")));
        const int before = int(target.lines().size());
        target.send("clipboard");
        ASSERT_TRUE(target.waitForLine(QStringLiteral("CLIPBOARD:"), 10s, before));
        inTheBox = *target.lineStartingWith(QStringLiteral("CLIPBOARD:"), before) == QStringLiteral("CLIPBOARD:") + kAnswer;
        if (!inTheBox)
            pause(500ms);
    }
    EXPECT_TRUE(inTheBox) << "the try-it-out box holds the dictated text";
    ASSERT_TRUE(wizard.click(Wizard::continueButton));

    // Ready, then the wizard goes and the hotkey stays registered.
    pause(500ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-wizard-ready"), work.path()));
    ASSERT_TRUE(wizard.click(Wizard::startUsing));
    EXPECT_TRUE(waitUntil([&] { return !wizard.visible(); }, 10s)) << "Start Using Quillmere closes the wizard";

    // Another window, focused, takes the next dictation through the recorded key.
    target.send("focus");
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUSED:1")));
    pause(300ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-after-wizard-target-focused"), work.path()));
    dictate(x, kRightControlKeycode, speech);
    ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT:") + kAnswer, 30s))
        << "target saw: " << target.lines().join('\n').toStdString() << "\napp log:\n" << appLog();
    pause(300ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-after-wizard-dictated"), work.path()));
    XCloseDisplay(x);

    // Two uploads, both with the typed key and the chosen model.
    const auto uploads = openAI.uploads();
    ASSERT_EQ(uploads.size(), 2u);
    for (const auto &u : uploads) {
        EXPECT_EQ(u.authorization, "Bearer " + kKey);
        EXPECT_EQ(u.model, "gpt-4o-transcribe");
        EXPECT_GT(u.bytes, 44u);
    }
    EXPECT_TRUE(app.running()) << "the application keeps running";
    app.stop();
    target.stop();

    // What the wizard left in the settings file, and the key's removal from the keyring.
    UserDefaults defaults = UserDefaults::atFile(home + QStringLiteral("/.config/Quillmere/Quillmere.conf"));
    SettingsFeature settings(defaults);
    EXPECT_EQ(settings.hotkeyKeyCode(), kRightControlCode);
    EXPECT_FALSE(settings.correctionEnabled());
    const ASRProviderConfig &config = settings.asrConfig();
    ASSERT_TRUE(config.activeProvider.isRemote());
    std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->type, RemoteASRProviderType::openai);
    EXPECT_EQ(provider->model, QStringLiteral("gpt-4o-transcribe"));
    EXPECT_EQ(provider->endpoint, openAI.origin() + QStringLiteral("/v1/audio/transcriptions"));
    EXPECT_TRUE(provider->isConfigured()) << "the key is in the session keyring";
    provider->storeAPIKey(QString());
}

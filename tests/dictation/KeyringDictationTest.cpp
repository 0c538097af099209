// A dictation with remote correction whose API key sits in a locked keyring, against a real
// gnome-keyring on a session bus of the test's own, its real unlock prompt (gcr-prompter) on
// the test X server, a loopback chat vendor and the real paster: while the keyring asks, the
// main thread goes on (timers fire, the key watch reports keys), and the text goes into the
// window that had the focus when the key was released, wherever the focus is by then.
#include "Fakes.h"
#include "support/PrivateKeyringBus.h"
#include "support/async.h"

#include "configuration/KeychainStore.h"
#include "configuration/SettingsFeature.h"
#include "dictation/AccessibilityPaster.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "platform/UserDefaults.h"
#include "platform/x11/LibsecretStore.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"
#include "providers/FakeHttpServer.h"
#include "providers/ModelFixtures.h"
#include "providers/ServiceFactory.h"

#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <QClipboard>
#include <QFileInfo>
#include <QGuiApplication>
#include <functional>
#include <QProcess>
#include <QTimer>
#include <gtest/gtest.h>

// Last: Xlib's macros must not reach the Qt headers.
#include "support/PasteTargetProcess.h"
#include <X11/Xlib.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QByteArray kPassword = "keyring-password";
const QString kPrompter = QStringLiteral("/usr/libexec/gcr-prompter");

// Speech from the script; correction through the application's own factory, which reads the
// provider's key from the keychain.
class RemoteCorrectionServices final : public DictationServices {
public:
    RemoteCorrectionServices(ServiceScript &script, ProviderWorld &world) : m_speech(script), m_world(world) {}
    bool modelsLoading() const override { return false; }
    std::unique_ptr<ASRService> makeASRService() const override { return m_speech.makeASRService(); }
    bool correctionEnabled() const override { return m_world.settings.correctionEnabled(); }
    std::unique_ptr<CorrectionService> makeCorrectionService() const override
    {
        return quillmere::makeCorrectionService(m_world.settings, *m_world.models);
    }
    QCoro::Task<CorrectionServiceChoice> correctionService() const override
    {
        return makeCorrectionServiceAsync(m_world.settings, *m_world.models);
    }

private:
    FakeServices m_speech;
    ProviderWorld &m_world;
};

class KeyringDictation : public PrivateBusSuite {
protected:

    void SetUp() override
    {
        if (testDisplay().isEmpty())
            GTEST_SKIP() << "QUILLMERE_TEST_DISPLAY is not set (run through scripts/test)";
        if (!QFileInfo(kPrompter).isExecutable())
            GTEST_SKIP() << "gcr-prompter is not installed";
        ASSERT_TRUE(bus->running());
        m_keychain = std::make_unique<ScopedKeychainBackend>(std::make_shared<LibsecretStore>());

        // The key goes in while the keyring is open; the daemon then starts again without
        // the password, as after a login that did not unlock it.
        ASSERT_TRUE(bus->startKeyring("home", kPassword));
        KeychainStore::save(QStringLiteral("sk-locked-away"), m_provider.keychainAccount());
        bus->stopKeyring();
        secret_service_disconnect();
        ASSERT_TRUE(bus->startKeyring("home"));

        m_chat.respond(ScriptedResponse::json(
            200, R"({"choices":[{"message":{"role":"assistant","content":"Hello, world."}}]})"));
        m_provider.endpoint = m_chat.url("/v1");
        m_world.settings.setLLMConfig(LLMProviderConfig{ActiveLLMProvider::remote(m_provider.id), {m_provider}});
        m_world.settings.setCorrectionEnabled(true);
        m_world.settings.setHotkeyKeyCode(61);
    }

    void TearDown() override
    {
        if (m_prompter.state() != QProcess::NotRunning) {
            m_prompter.kill();
            m_prompter.waitForFinished(3000);
        }
        if (bus)
            bus->stopKeyring();
        secret_service_disconnect();
        m_keychain.reset();
    }

    // The desktop's unlock prompt, started by hand: the test bus starts nothing by itself.
    bool startPrompter()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus->address());
        env.insert("GDK_BACKEND", "x11");
        m_prompter.setProcessEnvironment(env);
        m_prompter.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_prompter.start(kPrompter, {});
        return m_prompter.waitForStarted() && bus->waitForName("org.gnome.keyring.SystemPrompter", true);
    }

    // The prompt's window on the screen.
    static bool promptShown()
    {
        QProcess search;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        search.setProcessEnvironment(env);
        search.start("xdotool", {"search", "--onlyvisible", "--class", "gcr-prompter"});
        return search.waitForFinished(5000) && search.exitCode() == 0
               && !search.readAllStandardOutput().trimmed().isEmpty();
    }

    // Keys typed by the user (the prompt grabs the keyboard, so they reach it).
    static bool type(const QStringList &args)
    {
        QProcess xdotool;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", testDisplay());
        xdotool.setProcessEnvironment(env);
        xdotool.start("xdotool", args);
        return xdotool.waitForFinished(10000) && xdotool.exitCode() == 0;
    }

    static void focus(unsigned long window)
    {
        Display *display = XOpenDisplay(testDisplay().toLocal8Bit().constData());
        XSetInputFocus(display, Window(window), RevertToParent, CurrentTime);
        XSync(display, False);
        XCloseDisplay(display);
    }

    // A dictation into the focused window, with the unlock prompt answered by `answer` once the
    // focus has moved on to `elsewhere`. Returns the log.
    std::string dictate(PasteTarget &elsewhere, const std::function<void()> &answer)
    {
        RecordingState state;
        auto paster = std::make_unique<AccessibilityPaster>(std::make_unique<X11Clipboard>(),
                                                            std::make_unique<X11Keystrokes>(testDisplay()));
        AccessibilityPaster *pasting = paster.get();
        RecordingCoordinator coordinator(state, std::make_unique<FakeCapture>(), std::move(paster),
                                         std::make_unique<RemoteCorrectionServices>(m_script, m_world));
        FakeFeedback feedback;
        auto watcher = std::make_unique<X11KeyWatcher>(testDisplay());
        int keyEvents = 0;
        QObject::connect(watcher.get(), &KeyEventSource::keyEvent, [&](const ModifierKeyEvent &) { ++keyEvents; });
        HotkeyManager manager(coordinator, m_world.settings, &feedback, std::move(watcher));
        ::testing::internal::CaptureStdout();
        manager.registerHotkey();

        X11Keystrokes user(testDisplay());
        EXPECT_TRUE(user.postKey(108, true));
        EXPECT_TRUE(waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; }));
        EXPECT_TRUE(user.postKey(108, false));

        // The keyring asks; the main thread is free meanwhile.
        int ticks = 0;
        QTimer ticker;
        QObject::connect(&ticker, &QTimer::timeout, [&] { ++ticks; });
        ticker.start(10);
        EXPECT_TRUE(waitUntil([] { return promptShown(); }, std::chrono::seconds(20)));
        const int ticksAtPrompt = ticks;
        const int keysAtPrompt = keyEvents;
        EXPECT_TRUE(user.postKey(50, true));  // Left Shift, seen by the key watch
        EXPECT_TRUE(user.postKey(50, false));
        EXPECT_TRUE(waitUntil([&] { return keyEvents >= keysAtPrompt + 2 && ticks >= ticksAtPrompt + 5; }));
        EXPECT_TRUE(manager.isProcessingMark()) << "the dictation is still waiting for the key";
        EXPECT_TRUE(m_chat.requests().empty());

        focus(elsewhere.windowId());
        answer();
        EXPECT_TRUE(waitUntil([&] { return state.lastResult() && !manager.isProcessingMark(); },
                              std::chrono::seconds(20)));
        EXPECT_TRUE(waitUntil([&] { return !pasting->restorePending(); }));
        EXPECT_EQ(feedback.calls.last(), "icon0");
        return ::testing::internal::GetCapturedStdout();
    }

    ProviderWorld m_world{false};
    RemoteLLMProvider m_provider{QStringLiteral("chat-id"), QStringLiteral("Chat"), RemoteLLMProviderType::openai,
                                 QString(), QStringLiteral("gpt-test")};
    FakeHttpServer m_chat;
    ServiceScript m_script;
    std::unique_ptr<ScopedKeychainBackend> m_keychain;
    QProcess m_prompter;
};

// The focus left the window of the key's release while the keyring asked: the keys go nowhere
// (not into the window that has the focus now, nor is the focus moved back for them), and the
// text stays on the clipboard for the user to paste.
TEST_F(KeyringDictation, UnlockedWhileTheAppGoesOnThenLeftOnTheClipboardWhenTheFocusMoved)
{
    PasteTarget elsewhere(false);
    ASSERT_TRUE(elsewhere.waitReady());
    PasteTarget dictatedInto(false);
    ASSERT_TRUE(dictatedInto.waitReady());
    ASSERT_TRUE(startPrompter());

    const std::string out = dictate(elsewhere, [] {
        type({"type", "--delay", "10", QString::fromUtf8(kPassword)});
        type({"key", "Return"});
    });
    EXPECT_NE(out.find("[AX] The focus moved to another window after the key's release: nothing is typed, the "
                       "text stays on the clipboard\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "Hello, world.");
    EXPECT_FALSE(dictatedInto.lines.join('\n').contains("text:")) << dictatedInto.lines.join('\n').toStdString();
    EXPECT_FALSE(elsewhere.lines.join('\n').contains("text:")) << elsewhere.lines.join('\n').toStdString();
    ASSERT_EQ(m_chat.requests().size(), 1u);
    EXPECT_EQ(m_chat.requests()[0].header("Authorization"), "Bearer sk-locked-away");
    EXPECT_NE(out.find("[Recording] Complete: raw=\"hello world\" corrected=\"Hello, world.\""), std::string::npos)
        << out;
}

TEST_F(KeyringDictation, ACancelledUnlockPastesTheRawTextAndSaysWhy)
{
    PasteTarget elsewhere(false);
    ASSERT_TRUE(elsewhere.waitReady());
    PasteTarget dictatedInto(false);
    ASSERT_TRUE(dictatedInto.waitReady());
    ASSERT_TRUE(startPrompter());

    const std::string out = dictate(elsewhere, [] { type({"key", "Escape"}); });
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello world") << "the focus moved: left on the clipboard";
    EXPECT_FALSE(dictatedInto.lines.join('\n').contains("text:"));
    EXPECT_FALSE(elsewhere.lines.join('\n').contains("text:"));
    EXPECT_TRUE(m_chat.requests().empty());
    EXPECT_NE(out.find("[Recording] Correction failed: The API key of \"Chat\" could not be read: The keyring is "
                       "locked; unlock it and try again, using raw text\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("[Recording] Complete: raw=\"hello world\" corrected=\"nil\""), std::string::npos) << out;
}

} // namespace

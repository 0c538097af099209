// A new user's first start of the built application in a real session: fresh HOME, the test
// X server with the tray host, the session keyring, the virtual microphone, and one loopback
// server standing in for OpenAI (model listing and transcription). The user first gets as far
// as the speech step and quits; at the next start every step the wizard shows is walked with
// clicks and keys only, its widgets found on the accessibility bus: welcome, input access,
// microphone, OpenAI speech with a typed key and a listed model, correction seen and left
// off, the hotkey recorded by pressing Right Control, a dictation into the try-it-out box,
// "Start Using Quillmere"; then the recorded key dictates into another window.
#include "AccessibleTree.h"
#include "AppSession.h"
#include "configuration/SettingsFeature.h"
#include "dictation/MicFeeder.h"
#include "platform/UserDefaults.h"

#include <QFile>
#include <QTemporaryDir>
#include <httplib.h>
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

using namespace quillmere;
using namespace quillmere::test;

namespace {

const QString kAnswer = QStringLiteral("Hello from the fake server.");
const QString kOldClipboard = QStringLiteral("what was on the clipboard before");
const std::string kKey = "sk-wizard-e2e";
constexpr int kRightControlKeycode = 105;
constexpr int kRightAltKeycode = 108;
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

// The wizard as the user sees it: its widgets found on the accessibility bus by role and
// name, clicked where they are on the screen.
class Wizard {
public:
    Wizard(QString display, AccessibleTree &tree) : m_display(std::move(display)), m_tree(tree) {}

    // Waits for a showing widget of that role and name (any role when empty).
    std::optional<AccessibleNode> waitFor(const QString &role, const QString &name,
                                          std::chrono::milliseconds limit = startLimit)
    {
        std::optional<AccessibleNode> node;
        waitUntil([&] {
            node = m_tree.find(kApplication, role, name);
            return node && !node->extents.isEmpty();
        }, limit);
        return node;
    }
    // Waits for the widget, and for it to take input, then clicks its middle (twice or more
    // as fast as a hand double- or triple-clicks, when asked).
    bool click(const QString &role, const QString &name, std::chrono::milliseconds limit = startLimit,
               int clicks = 1)
    {
        return clickFirst([&](const std::vector<AccessibleNode> &nodes) -> std::optional<AccessibleNode> {
            for (const AccessibleNode &n : nodes)
                if ((role.isEmpty() || n.role == role) && n.name == name)
                    return n;
            return std::nullopt;
        }, limit, clicks);
    }
    // The same for the first widget of a role after the label of that text (a combo box
    // says its current choice, its row's label says what it is).
    bool clickAfter(const QString &label, const QString &role, std::chrono::milliseconds limit = startLimit)
    {
        return clickFirst([&](const std::vector<AccessibleNode> &nodes) -> std::optional<AccessibleNode> {
            auto at = std::find_if(nodes.begin(), nodes.end(), [&](const AccessibleNode &n) {
                return n.role == QStringLiteral("label") && n.name == label;
            });
            at = std::find_if(at, nodes.end(), [&](const AccessibleNode &n) { return n.role == role; });
            return at == nodes.end() ? std::nullopt : std::optional(*at);
        }, limit);
    }
    // Clicks the text field until it has the keyboard focus (a click may land as the page
    // settles).
    bool focusField(const QString &name, std::chrono::milliseconds limit = startLimit)
    {
        return waitUntil([&] {
            if (!click(kText, name, 2s))
                return false;
            return waitUntil([&] {
                const auto field = m_tree.find(kApplication, kText, name);
                return field && field->focused();
            }, 2s);
        }, limit);
    }
    // Continue, once the step lets the user go on.
    bool next() { return click(QStringLiteral("push button"), QStringLiteral("Continue")); }
    // Waits for a label of that text (a step is on screen once its title shows).
    bool showsLabel(const QString &title, std::chrono::milliseconds limit = startLimit)
    {
        return waitFor(QStringLiteral("label"), title, limit).has_value();
    }
    bool open() { return m_tree.find(kApplication, QString(), kTitle).has_value(); }
    // The wizard window's X id, or 0.
    unsigned long window()
    {
        QString ids;
        if (!xdotool({QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                      QStringLiteral("^Quillmere Setup$")},
                     m_display, &ids))
            return 0;
        return ids.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).trimmed().toULong();
    }
    bool focus()
    {
        const unsigned long id = window();
        return id && xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), QString::number(id)}, m_display);
    }
    // Asks the window to close, as a window manager's close button does.
    bool requestClose(Display *x)
    {
        const unsigned long id = window();
        if (!id)
            return false;
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = id;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        const bool sent = XSendEvent(x, id, False, NoEventMask, &event) != 0;
        XFlush(x);
        return sent;
    }
    bool key(const QString &keys) { return xdotool({QStringLiteral("key"), keys}, m_display); }
    bool type(const QString &text)
    {
        return xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("40"), text}, m_display);
    }
    QString text(const AccessibleNode &node) { return m_tree.text(node); }
    // What is on screen, for failure messages.
    std::string onScreen()
    {
        std::string out = "on screen:";
        for (const AccessibleNode &n : m_tree.showing(kApplication))
            out += "\n  " + n.role.toStdString() + " \"" + n.name.toStdString() + "\" "
                   + std::to_string(n.extents.x()) + "," + std::to_string(n.extents.y()) + " "
                   + std::to_string(n.extents.width()) + "x" + std::to_string(n.extents.height())
                   + (n.enabled() ? "" : " disabled");
        return out;
    }

    static inline const QString kApplication = QStringLiteral("Quillmere");
    static inline const QString kTitle = QStringLiteral("Quillmere Setup");
    static inline const QString kText = QStringLiteral("text");

private:
    bool clickFirst(const std::function<std::optional<AccessibleNode>(const std::vector<AccessibleNode> &)> &pick,
                    std::chrono::milliseconds limit, int clicks = 1)
    {
        std::optional<AccessibleNode> node;
        waitUntil([&] {
            node = pick(m_tree.showing(kApplication));
            return node && !node->extents.isEmpty() && node->enabled();
        }, limit);
        if (!node || !node->enabled())
            return false;
        // A click this soon after the last one would be the second half of a double click,
        // which the wizard rightly takes as no new step.
        if (m_lastClick)
            waitUntil([&] { return std::chrono::steady_clock::now() >= *m_lastClick + kClickGap; });
        const bool clicked = xdotool({QStringLiteral("mousemove"), QString::number(node->centre().x()),
                                      QString::number(node->centre().y()), QStringLiteral("click"),
                                      QStringLiteral("--repeat"), QString::number(clicks), QStringLiteral("--delay"),
                                      QStringLiteral("0"), QStringLiteral("1")},
                                     m_display);
        m_lastClick = std::chrono::steady_clock::now();
        return clicked;
    }

    // Qt's double-click time where no desktop settings give another (400 ms), and a margin.
    static constexpr std::chrono::milliseconds kClickGap{500};
    std::optional<std::chrono::steady_clock::time_point> m_lastClick;
    QString m_display;
    AccessibleTree &m_tree;
};

// Holds the key (an X key code) while the speech plays into the microphone, then lets go.
void dictate(Display *x, int keycode, const std::vector<qint16> &speech)
{
    XTestFakeKeyEvent(x, unsigned(keycode), True, CurrentTime);
    XFlush(x);
    {
        MicFeeder feeder(speech);
        feeder.wait();
        EXPECT_FALSE(feeder.failed()) << "the microphone's FIFO took the speech";
    }
    // The fed tail still passes the sound server's buffers on its way to the capture, and
    // nothing marks its arrival: a short margin before the key goes up, as a speaker leaves.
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

    // The accessibility bus runs before the application looks for it.
    AccessibleTree tree;
    ASSERT_TRUE(tree.connect()) << "the session's accessibility bus";
    env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));

    auto shot = [&](const char *name) { EXPECT_TRUE(screenshot(display, QString::fromLatin1(name), work.path())); };
    const QString button = QStringLiteral("push button");
    Wizard wizard(display, tree);
    Display *x = XOpenDisplay(display.toUtf8().constData());
    ASSERT_NE(x, nullptr);

    // Nothing configured: the wizard opens on its welcome, and Continue leads through input
    // access and the microphone (both there on this session) to the speech step.
    auto walkToSpeech = [&](Child &app, const char *shotPrefix) {
        auto appLog = [&] { return (app.lines().join('\n') + QLatin1Char('\n') + app.errors()).toStdString(); };
        const QString prefix = QString::fromLatin1(shotPrefix);
        ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Welcome to Quillmere"), 60s)) << appLog() << "\n" << wizard.onScreen();
        ASSERT_TRUE(wizard.focus());
        shot((prefix + QStringLiteral("-welcome")).toLatin1().constData());
        ASSERT_TRUE(wizard.next()) << wizard.onScreen();
        ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Accessibility Permission"))) << appLog() << "\n" << wizard.onScreen();
        ASSERT_TRUE(wizard.waitFor(QString(), QStringLiteral("Permission Granted"))) << wizard.onScreen();
        shot((prefix + QStringLiteral("-accessibility-granted")).toLatin1().constData());
        ASSERT_TRUE(wizard.next()) << wizard.onScreen();
        ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Microphone Permission"))) << appLog() << "\n" << wizard.onScreen();
        ASSERT_TRUE(wizard.waitFor(QString(), QStringLiteral("Permission Granted"))) << wizard.onScreen();
        shot((prefix + QStringLiteral("-microphone-granted")).toLatin1().constData());
        ASSERT_TRUE(wizard.next()) << wizard.onScreen();
        ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Speech Recognition"))) << appLog() << "\n" << wizard.onScreen();
    };

    // The first start: as far as the speech step, where OpenAI is looked at; then the window's
    // close button and "Quit".
    {
        Child firstRun(QStringLiteral("quillmere, first run"));
        firstRun.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
        walkToSpeech(firstRun, "e2e-wizard-first-run");
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(wizard.clickAfter(QStringLiteral("Provider"), QStringLiteral("combo box"))) << wizard.onScreen();
        ASSERT_TRUE(wizard.click(QString(), QStringLiteral("OpenAI"))) << wizard.onScreen();
        ASSERT_TRUE(wizard.waitFor(QStringLiteral("combo box"), QStringLiteral("OpenAI"))) << wizard.onScreen();
        ASSERT_TRUE(wizard.requestClose(x));
        ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Setup Required"))) << wizard.onScreen();
        shot("e2e-wizard-first-run-quit-question");
        ASSERT_TRUE(wizard.click(button, QStringLiteral("Quit"))) << wizard.onScreen();
        ASSERT_TRUE(waitUntil([&] { return !firstRun.running(); }, startLimit)) << "\"Quit\" ends the application";
    }

    // The next start shows every step again, from the welcome on.
    Child app(QStringLiteral("quillmere"));
    app.start(QStringLiteral(QUILLMERE_BINARY), {}, env);
    auto appLog = [&] { return (app.lines().join('\n') + QLatin1Char('\n') + app.errors()).toStdString(); };
    walkToSpeech(app, "e2e-wizard");
    if (HasFatalFailure())
        return;

    // Speech: OpenAI from the picker, the key typed, a model from the vendor's list.
    shot("e2e-wizard-speech-start");
    const auto localPicker = wizard.waitFor(QStringLiteral("combo box"), QStringLiteral("Local (on-device)"));
    ASSERT_TRUE(localPicker) << wizard.onScreen();
    ASSERT_TRUE(wizard.clickAfter(QStringLiteral("Provider"), QStringLiteral("combo box"))) << wizard.onScreen();
    ASSERT_TRUE(wizard.click(QString(), QStringLiteral("OpenAI"))) << "the picker lists OpenAI\n" << wizard.onScreen();
    const auto openAIPicker = wizard.waitFor(QStringLiteral("combo box"), QStringLiteral("OpenAI"));
    ASSERT_TRUE(openAIPicker) << wizard.onScreen();
    // (within the pixel that centring a form of another height may round to)
    EXPECT_EQ(openAIPicker->extents.size(), localPicker->extents.size());
    EXPECT_LE((openAIPicker->extents.topLeft() - localPicker->extents.topLeft()).manhattanLength(), 1)
        << "the picker stays where it was";
    ASSERT_TRUE(wizard.focusField(QStringLiteral("API Key"))) << "the OpenAI form shows" << "\n" << wizard.onScreen();
    ASSERT_TRUE(wizard.type(QString::fromStdString(kKey)));
    ASSERT_TRUE(wizard.waitFor(QString(), QStringLiteral("Select a model")))
        << "the vendor's models are listed (" << openAI.listings() << " listings)\n"
        << wizard.onScreen() << appLog();
    EXPECT_GT(openAI.listings(), 0);
    shot("e2e-wizard-speech-openai-key");
    ASSERT_TRUE(wizard.clickAfter(QStringLiteral("Model"), QStringLiteral("combo box"))) << wizard.onScreen();
    ASSERT_TRUE(wizard.waitFor(QString(), QStringLiteral("GPT-4o Transcribe"))) << wizard.onScreen();
    shot("e2e-wizard-speech-openai-model-list");
    ASSERT_TRUE(wizard.click(QString(), QStringLiteral("GPT-4o Transcribe"))) << wizard.onScreen();
    ASSERT_TRUE(wizard.next()) << "a chosen model lets the user go on" << "\n" << wizard.onScreen();

    // Correction: the user looks at it (on shows the providers), then leaves it off.
    const QString correction = QStringLiteral("Enable LLM Correction");
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("LLM Text Correction"))) << appLog() << "\n" << wizard.onScreen();
    const QString checkBox = QStringLiteral("check box");
    const auto correctionSwitch = wizard.waitFor(checkBox, correction);
    ASSERT_TRUE(correctionSwitch) << wizard.onScreen();
    EXPECT_FALSE(correctionSwitch->checked());
    shot("e2e-wizard-correction-off");
    ASSERT_TRUE(wizard.click(checkBox, correction)) << wizard.onScreen();
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Provider")))
        << "switched on, the providers show\n" << wizard.onScreen();
    shot("e2e-wizard-correction-on");
    ASSERT_TRUE(wizard.click(checkBox, correction)) << wizard.onScreen();
    EXPECT_TRUE(waitUntil([&] { return !wizard.waitFor(QStringLiteral("label"), QStringLiteral("Provider"), 1s); },
                          startLimit))
        << "switched off, the providers go\n" << wizard.onScreen();
    // A double click on Continue, as many users click.
    ASSERT_TRUE(wizard.click(QStringLiteral("push button"), QStringLiteral("Continue"), startLimit, 2))
        << wizard.onScreen();

    // Shortcut: the step hands the default key to the hotkey watch; the user records Right
    // Alt, the key it has already, then Right Control, by pressing them.
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Set Your Shortcut"))) << appLog() << "\n" << wizard.onScreen();
    ASSERT_TRUE(app.waitForLine(QStringLiteral("Hotkey registered"), startLimit)) << appLog();
    shot("e2e-wizard-shortcut");
    // A dictation at once, with nothing clicked since: it lands in the try-it-out's editor,
    // which the step gave the focus however it was reached.
    {
        const int beforeFirst = int(app.lines().size());
        dictate(x, kRightAltKeycode, speech);
        ASSERT_TRUE(app.waitForLine(QStringLiteral("[Recording] Complete: raw=\"") + kAnswer, 30s, beforeFirst))
            << appLog();
        QString firstText;
        EXPECT_TRUE(waitUntil([&] {
            const auto box = wizard.waitFor(Wizard::kText, QStringLiteral("Try It Out"), 1s);
            firstText = box ? wizard.text(*box) : QString();
            return firstText.trimmed() == kAnswer;
        }, startLimit)) << "after a double click on Continue the try-it-out box holds: " << firstText.toStdString();
        shot("e2e-wizard-double-clicked-continue-then-dictation-in-try-it-out");
        // Emptied for the try with the recorded key below.
        ASSERT_TRUE(wizard.focusField(QStringLiteral("Try It Out"))) << wizard.onScreen();
        for (const int keycode : {37, 38}) // Control+A
            XTestFakeKeyEvent(x, unsigned(keycode), True, CurrentTime);
        for (const int keycode : {38, 37})
            XTestFakeKeyEvent(x, unsigned(keycode), False, CurrentTime);
        XTestFakeKeyEvent(x, 22, True, CurrentTime); // BackSpace
        XTestFakeKeyEvent(x, 22, False, CurrentTime);
        XFlush(x);
        EXPECT_TRUE(waitUntil([&] {
            const auto box = wizard.waitFor(Wizard::kText, QStringLiteral("Try It Out"), 1s);
            return box && wizard.text(*box).isEmpty();
        }, startLimit));
    }
    const int beforeRecording = int(app.lines().size());
    auto recordKey = [&](int keycode) {
        ASSERT_TRUE(wizard.click(QString(), QStringLiteral("Shortcut"))) << wizard.onScreen();
        ASSERT_TRUE(waitUntil([&] { return wizard.focus(); }, 5s));
        XTestFakeKeyEvent(x, unsigned(keycode), True, CurrentTime);
        XFlush(x);
        // A press held as a hand holds it: the hold is what the recorder is given.
        pause(150ms);
        XTestFakeKeyEvent(x, unsigned(keycode), False, CurrentTime);
        XFlush(x);
    };
    recordKey(kRightAltKeycode);
    shot("e2e-wizard-shortcut-recorded-the-current-key");
    recordKey(kRightControlKeycode);
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Current: Right Control"))) << appLog() << "\n" << wizard.onScreen();
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("Press Right Control to start dictating"))) << wizard.onScreen();
    shot("e2e-wizard-shortcut-key-recorded");

    // Try it out: the new key dictates into the box.
    ASSERT_TRUE(wizard.focusField(QStringLiteral("Try It Out"))) << wizard.onScreen();
    const int beforeTry = int(app.lines().size());
    dictate(x, kRightControlKeycode, speech);
    ASSERT_TRUE(app.waitForLine(QStringLiteral("[Recording] Complete: raw=\"") + kAnswer, 30s, beforeTry)) << appLog();
    const QStringList sinceRecording = app.lines().mid(beforeRecording);
    EXPECT_EQ(sinceRecording.count(QStringLiteral("Starting recording...")), 1)
        << "pressing keys for the recorder dictated nothing:\n" << appLog();
    QString boxText;
    EXPECT_TRUE(waitUntil([&] {
        const auto box = wizard.waitFor(Wizard::kText, QStringLiteral("Try It Out"), 1s);
        boxText = box ? wizard.text(*box) : QString();
        return boxText.trimmed() == kAnswer;
    }, startLimit)) << "the try-it-out box holds: " << boxText.toStdString() << "\n" << appLog();
    shot("e2e-wizard-shortcut-try-it-out-result");
    ASSERT_TRUE(wizard.next()) << wizard.onScreen();

    // Ready, then the wizard goes and the hotkey stays registered.
    ASSERT_TRUE(wizard.showsLabel(QStringLiteral("You're All Set!"))) << appLog() << "\n" << wizard.onScreen();
    shot("e2e-wizard-ready");
    ASSERT_TRUE(wizard.click(button, QStringLiteral("Start Using Quillmere"))) << wizard.onScreen();
    EXPECT_TRUE(waitUntil([&] { return !wizard.open(); }, 10s)) << "Start Using Quillmere closes the wizard";

    // Another window, focused, takes the next dictation through the recorded key.
    QString targetIds;
    ASSERT_TRUE(xdotool({QStringLiteral("search"), QStringLiteral("--name"), QStringLiteral("^Paste target$")}, display,
                        &targetIds));
    const QString targetId = targetIds.split(QLatin1Char('\n'), Qt::SkipEmptyParts).value(0).trimmed();
    ASSERT_TRUE(xdotool({QStringLiteral("mousemove"), QStringLiteral("--window"), targetId, QStringLiteral("300"),
                         QStringLiteral("20"), QStringLiteral("click"), QStringLiteral("1")},
                        display));
    const int beforeFocus = int(target.lines().size());
    target.send("focus");
    ASSERT_TRUE(target.waitForLine(QStringLiteral("FOCUSED:"), 20s, beforeFocus));
    ASSERT_EQ(*target.lineStartingWith(QStringLiteral("FOCUSED:"), beforeFocus), QStringLiteral("FOCUSED:1"));
    // The shots are for a reader and nothing is asserted on them: a moment for the repaint.
    pause(300ms);
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-after-wizard-target-focused"), work.path()));
    dictate(x, kRightControlKeycode, speech);
    ASSERT_TRUE(target.waitForLine(QStringLiteral("TEXT:") + kAnswer, 30s))
        << "target saw: " << target.lines().join('\n').toStdString() << "\napp log:\n" << appLog();
    pause(300ms); // the repaint, as above
    EXPECT_TRUE(screenshot(display, QStringLiteral("e2e-after-wizard-dictated"), work.path()));
    XCloseDisplay(x);

    // Three uploads (the try after the double click, the try with the recorded key, the
    // dictation into the other window), each with the typed key and the chosen model.
    const auto uploads = openAI.uploads();
    ASSERT_EQ(uploads.size(), 3u);
    for (const auto &u : uploads) {
        EXPECT_EQ(u.authorization, "Bearer " + kKey);
        EXPECT_EQ(u.model, "gpt-4o-transcribe");
        EXPECT_GT(u.bytes, 44u);
    }
    EXPECT_TRUE(app.running()) << "the application keeps running";
    app.stop();
    target.stop();

    // What the wizard left in the settings file (the key only in the keyring), and the key's
    // removal from the keyring.
    const QString settingsPath = home + QStringLiteral("/.config/Quillmere/Quillmere.conf");
    QFile settingsFile(settingsPath);
    ASSERT_TRUE(settingsFile.open(QIODevice::ReadOnly));
    EXPECT_FALSE(settingsFile.readAll().contains(QByteArray::fromStdString(kKey))) << "no key in the settings file";
    UserDefaults defaults = UserDefaults::atFile(settingsPath);
    SettingsFeature settings(defaults);
    EXPECT_FALSE(settings.startedWithFreshDefaults());
    EXPECT_EQ(settings.hotkeyKeyCode(), kRightControlCode);
    EXPECT_FALSE(settings.correctionEnabled());
    EXPECT_TRUE(settings.llmConfig().activeProvider.isNone());
    const ASRProviderConfig &config = settings.asrConfig();
    EXPECT_EQ(config.remoteProviders.size(), 1);
    ASSERT_TRUE(config.activeProvider.isRemote());
    std::optional<RemoteASRProvider> provider = config.remoteProvider(config.activeProvider.id);
    ASSERT_TRUE(provider.has_value());
    EXPECT_EQ(provider->type, RemoteASRProviderType::openai);
    EXPECT_EQ(provider->model, QStringLiteral("gpt-4o-transcribe"));
    EXPECT_EQ(provider->endpoint, openAI.origin() + QStringLiteral("/v1/audio/transcriptions"));
    EXPECT_TRUE(provider->isConfigured()) << "the key is in the session keyring";
    provider->storeAPIKey(QString());
}

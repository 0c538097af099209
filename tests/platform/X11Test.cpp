// The X11 layer against a real X server: raw modifier events from XTest key presses, the
// reconnection of a watcher whose server went away, the paste into another process's window,
// the clipboard's hand-over to a clipboard manager.
#include "dictation/Fakes.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "platform/KeyCodes.h"
#include "platform/UserDefaults.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"

#include "dictation/AccessibilityPaster.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"
#include "platform/x11/X11SelectionKeeper.h"
#include "platform/x11/X11SelectionReader.h"

#include <QClipboard>
#include <QFile>
#include <QStandardPaths>
#include <QElapsedTimer>
#include <QThread>
#include <QGuiApplication>
#include <QImage>
#include <QMimeData>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

// Last: Xlib's macros must not reach the Qt headers.
#include "support/PasteTargetProcess.h"
#include "support/OwnXServer.h"
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <optional>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include <signal.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {


unsigned keycodeOf(const QString &display, KeySym keysym)
{
    Display *d = XOpenDisplay(display.toLocal8Bit().constData());
    if (!d)
        return 0;
    const unsigned code = XKeysymToKeycode(d, keysym);
    XCloseDisplay(d);
    return code;
}

using Event = std::tuple<qint64, quint64, bool>;

struct Recorder {
    explicit Recorder(X11KeyWatcher &watcher)
    {
        QObject::connect(&watcher, &KeyEventSource::keyEvent, [this](const ModifierKeyEvent &e) {
            events.emplace_back(e.keyCode, e.flags, e.released);
        });
    }
    bool waitFor(size_t count) { return waitUntil([&] { return events.size() >= count; }); }
    std::vector<Event> events;
};

TEST(X11SessionTest, InputAccessNeedsAReachableDisplay)
{
    REQUIRE_DISPLAY();
    EXPECT_TRUE(x11InputAccessAvailable(testDisplay()));
    EXPECT_FALSE(x11InputAccessAvailable(":4711"));
}

TEST(X11KeyWatcherTest, TranslatesRawModifierEventsFromAnotherClient)
{
    REQUIRE_DISPLAY();
    X11KeyWatcher watcher(testDisplay());
    ASSERT_TRUE(watcher.start());
    Recorder recorder(watcher);
    X11Keystrokes keys(testDisplay());
    const unsigned shiftL = keycodeOf(testDisplay(), XK_Shift_L);
    const unsigned letterA = keycodeOf(testDisplay(), XK_a);

    ASSERT_TRUE(keys.postKey(108, true));  // Right Alt
    ASSERT_TRUE(recorder.waitFor(1));
    ASSERT_TRUE(keys.postKey(letterA, true));  // not a modifier: not reported
    ASSERT_TRUE(keys.postKey(letterA, false));
    ASSERT_TRUE(keys.postKey(shiftL, true));
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_TRUE(keys.postKey(108, false));
    ASSERT_TRUE(recorder.waitFor(3));
    ASSERT_TRUE(keys.postKey(shiftL, false));
    ASSERT_TRUE(recorder.waitFor(4));
    // A last modifier press and release: once both are seen, nothing before them is still on
    // its way.
    const unsigned shiftR = keycodeOf(testDisplay(), XK_Shift_R);
    ASSERT_TRUE(keys.postKey(shiftR, true));
    ASSERT_TRUE(keys.postKey(shiftR, false));
    ASSERT_TRUE(recorder.waitFor(6));
    recorder.events.resize(4);

    const std::vector<Event> expected{
        {61, 0x80000, false},
        {56, 0xA0000, false},
        {61, 0x20000, true},
        {56, 0, true},
    };
    EXPECT_EQ(recorder.events, expected);
}

TEST(X11KeyWatcherTest, ReconnectsWhenTheServerComesBack)
{
    REQUIRE_DISPLAY();
    // A display number of its own, away from the one the suite runs on.
    OwnServer server(200 + int(QCoreApplication::applicationPid() % 500));
    ASSERT_TRUE(server.start());
    X11KeyWatcher watcher(server.display());
    ASSERT_TRUE(watcher.start());
    Recorder recorder(watcher);
    QSignalSpy lost(&watcher, &X11KeyWatcher::connectionLost);
    QSignalSpy restored(&watcher, &X11KeyWatcher::connectionRestored);
    {
        X11Keystrokes keys(server.display());
        ASSERT_TRUE(keys.postKey(108, true));
        ASSERT_TRUE(recorder.waitFor(1));
    }

    server.stop();
    ASSERT_TRUE(waitUntil([&] { return lost.count() == 1; }));
    EXPECT_FALSE(watcher.isConnected());
    // The held key can no longer be seen going up: it is reported released.
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1], Event(61, 0, true));

    ASSERT_TRUE(server.start());
    ASSERT_TRUE(waitUntil([&] { return restored.count() == 1; }, std::chrono::seconds(10)));
    X11Keystrokes keys(server.display());
    ASSERT_TRUE(keys.postKey(108, true));
    ASSERT_TRUE(keys.postKey(108, false));
    ASSERT_TRUE(recorder.waitFor(4));
    EXPECT_EQ(recorder.events[2], Event(61, 0x80000, false));
    EXPECT_EQ(recorder.events[3], Event(61, 0, true));
}

TEST(X11PasteTest, FocusedWindowFetchingTheTextIsSeen)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    X11Clipboard clipboard;
    QSignalSpy fetched(&clipboard, &X11Clipboard::contentFetched);
    clipboard.setText(Selection::clipboard, "fetch me");
    X11Keystrokes keys(testDisplay());
    ASSERT_TRUE(keys.postPaste(PasteShortcut::controlV));
    ASSERT_TRUE(target.waitText("fetch me"));
    EXPECT_TRUE(waitUntil([&] { return fetched.count() >= 1; }));
}

TEST(X11PasteTest, ReadsByAClientWithoutTheFocusDoNotCount)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    X11Clipboard clipboard;
    QSignalSpy fetched(&clipboard, &X11Clipboard::contentFetched);
    clipboard.setText(Selection::clipboard, "for the manager");
    PasteTarget manager(false, true);
    // The clipboard answered the read before the reader could print it: a fetch it counted
    // would be in the spy by now.
    ASSERT_TRUE(waitUntil([&] { return manager.lines.contains("read:for the manager"); }));
    QCoreApplication::processEvents();
    EXPECT_EQ(fetched.count(), 0);
}

TEST(X11PasteTest, DictatedTextLandsInTheWindowAndTheOldClipboardComesBackWhole)
{
    REQUIRE_DISPLAY();
    PasteTarget target(true);
    ASSERT_TRUE(target.waitReady());
    QClipboard *clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(waitUntil([&] { return clipboard->text() == "old text"; }));
    const QByteArray png = clipboard->mimeData()->data("image/png");
    ASSERT_FALSE(png.isEmpty());

    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));
    ::testing::internal::CaptureStdout();
    const bool ok = runTask(paster.paste("dictated words"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(ok);
    EXPECT_EQ(out, "[AX] Attempting to paste text: dictated words...\n"
                   "[AX] Using clipboard + Ctrl+V...\n"
                   "[AX] SUCCESS via clipboard + Ctrl+V\n");
    EXPECT_TRUE(target.waitText("dictated words"));
    ASSERT_TRUE(waitUntil([&] { return !paster.restorePending(); }));
    EXPECT_EQ(clipboard->text(), "old text");
    ASSERT_TRUE(clipboard->mimeData()->hasFormat("image/png"));
    EXPECT_EQ(clipboard->mimeData()->data("image/png"), png);
}

// Another client's keyboard grab (an unlock prompt that is closing, an open menu) would take
// the paste's keys: one that stays gets no keys at all, one that ends soon is waited for, and
// the main loop runs on while the paste waits (here it is what ends the grab).
TEST(X11PasteTest, AKeyboardGrabOfAnotherClientIsWaitedForOrGetsNothing)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    Display *grabber = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    ASSERT_NE(grabber, nullptr);
    const auto grab = [grabber] {
        const int status =
            XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        XSync(grabber, False);
        return status;
    };
    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));

    ASSERT_EQ(grab(), GrabSuccess);
    ::testing::internal::CaptureStdout();
    QElapsedTimer clock;
    clock.start();
    EXPECT_FALSE(runTask(paster.paste("kept words"))) << "a grab that stays";
    const qint64 waited = clock.elapsed();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[AX] Attempting to paste text: kept words...\n"
              "[AX] Using clipboard + Ctrl+V...\n"
              "[AX] Another window holds the keyboard (a prompt or a menu): nothing is typed, the text stays on "
              "the clipboard\n"
              "[AX] FAILED: clipboard paste failed\n");
    EXPECT_GE(waited, AccessibilityPaster::grabWait.count());
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "kept words");

    // A prompt going away while the paste waits for it.
    QObject::connect(&paster, &AccessibilityPaster::grabWaitBegan, [grabber] {
        XUngrabKeyboard(grabber, CurrentTime);
        XSync(grabber, False);
    });
    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(paster.paste("pasted words"));
    ::testing::internal::GetCapturedStdout();
    XCloseDisplay(grabber);
    EXPECT_TRUE(pasted);
    EXPECT_TRUE(target.waitText("pasted words"));
    EXPECT_EQ(target.lines.filter("text:").size(), 1) << "the keys under the grab typed nothing";
}

TEST(X11HotkeyTest, HoldingRightAltDictatesThroughTheRealKeyWatch)
{
    REQUIRE_DISPLAY();
    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    settings.setHotkeyKeyCode(61);
    ServiceScript script;
    RecordingState state;
    auto capture = std::make_unique<FakeCapture>();
    auto paster = std::make_unique<FakePaster>();
    FakePaster *pasted = paster.get();
    RecordingCoordinator coordinator(state, std::move(capture), std::move(paster), std::make_unique<FakeServices>(script));
    FakeFeedback feedback;
    HotkeyManager manager(coordinator, settings, &feedback, std::make_unique<X11KeyWatcher>(testDisplay()));

    ::testing::internal::CaptureStdout();
    manager.registerHotkey();
    X11Keystrokes keys(testDisplay());
    ASSERT_TRUE(keys.postKey(108, true));
    const bool recording = waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(keys.postKey(108, false));
    const bool done = waitUntil([&] { return !pasted->pasted.empty() && !manager.isProcessingMark(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recording);
    ASSERT_TRUE(done);
    EXPECT_EQ(out, "Hotkey registered: Hold configured key to record, release to transcribe\n"
                   "Starting recording...\n"
                   "[Recording] Started\n"
                   "Stopping recording, processing...\n"
                   "[Recording] Complete: raw=\"hello world\" corrected=\"nil\"\n");
    EXPECT_EQ(feedback.calls, (QStringList{"icon1", "show", "processing", "icon2", "hide", "icon0"}));
}

// A dictation with the real key watch and the real paster into the paste target window.
struct RealRoad {
    QTemporaryDir dir;
    SettingsFeature settings{UserDefaults::atFile(dir.filePath("defaults.ini"))};
    ServiceScript script;
    RecordingState state;
    FakeFeedback feedback;
    std::unique_ptr<RecordingCoordinator> coordinator;
    std::unique_ptr<HotkeyManager> manager;
    FakePaster *fakePaster = nullptr;
    X11KeyWatcher *watcher = nullptr;  // the manager's own

    RealRoad(qint64 hotkey, bool realPaste)
    {
        settings.setHotkeyKeyCode(hotkey);
        std::unique_ptr<Pasting> paster;
        if (realPaste) {
            paster = std::make_unique<AccessibilityPaster>(std::make_unique<X11Clipboard>(),
                                                           std::make_unique<X11Keystrokes>(testDisplay()));
        } else {
            auto fake = std::make_unique<FakePaster>();
            fakePaster = fake.get();
            paster = std::move(fake);
        }
        coordinator = std::make_unique<RecordingCoordinator>(state, std::make_unique<FakeCapture>(), std::move(paster),
                                                             std::make_unique<FakeServices>(script));
        auto keys = std::make_unique<X11KeyWatcher>(testDisplay());
        watcher = keys.get();
        manager = std::make_unique<HotkeyManager>(*coordinator, settings, &feedback, std::move(keys));
        manager->registerHotkey();
    }
    bool idle() const { return state.phase().kind() == RecordingPhase::Kind::ready && !manager->isProcessingMark(); }
};

int occurrences(const std::string &text, const std::string &needle)
{
    int count = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++count;
    return count;
}

TEST(X11HotkeyTest, ReleaseDuringAnotherClientsKeyboardGrabStopsTheDictation)
{
    REQUIRE_DISPLAY();
    ::testing::internal::CaptureStdout();
    RealRoad road(61, false);
    X11Keystrokes keys(testDisplay());
    ASSERT_TRUE(keys.postKey(108, true));
    const bool recording = waitUntil([&] { return road.state.phase().kind() == RecordingPhase::Kind::recording; });

    // A menu or a window switcher grabs the keyboard while the key is held.
    Display *grabber = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    ASSERT_NE(grabber, nullptr);
    const int grab = XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime);
    XSync(grabber, False);
    ASSERT_TRUE(keys.postKey(108, false));
    const bool done = waitUntil([&] { return !road.fakePaster->pasted.empty() && road.idle(); });
    XUngrabKeyboard(grabber, CurrentTime);
    XCloseDisplay(grabber);
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_EQ(grab, GrabSuccess);
    ASSERT_TRUE(recording);
    EXPECT_TRUE(done);
    EXPECT_EQ(occurrences(out, "Stopping recording, processing..."), 1);
}

// Ends the keepers this process started that still run (none outlives its test).
void endKeepers()
{
    for (qint64 pid : x11::startedSelectionKeepers()) {
        if (::kill(pid_t(pid), SIGTERM) != 0)
            continue;
        waitUntil([pid] { return ::kill(pid_t(pid), 0) != 0; }, std::chrono::seconds(5));
    }
}

Window clipboardOwner()
{
    Display *display = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    if (!display)
        return None;
    const Window owner = XGetSelectionOwner(display, XInternAtom(display, "CLIPBOARD", False));
    XCloseDisplay(display);
    return owner;
}

// A hold over silence: nothing reaches the window, and the clipboard keeps its owner and text.
TEST(X11HotkeyTest, ASilentDictationLeavesTheClipboardAlone)
{
    REQUIRE_DISPLAY();
    PasteTarget target(true);
    ASSERT_TRUE(target.waitReady());
    QClipboard *clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(waitUntil([&] { return clipboard->text() == "old text"; }));
    const Window owner = clipboardOwner();
    ASSERT_NE(owner, Window(None));

    ::testing::internal::CaptureStdout();
    RealRoad road(61, true);
    road.script.text = QString();
    X11Keystrokes keys(testDisplay());
    ASSERT_TRUE(keys.postKey(108, true));
    const bool recording = waitUntil([&] { return road.state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(keys.postKey(108, false));
    const bool done = waitUntil([&] { return road.state.lastResult() && road.idle(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recording);
    ASSERT_TRUE(done);
    EXPECT_EQ(occurrences(out, "[Recording] Complete: raw=\"\" corrected=\"nil\""), 1);
    EXPECT_EQ(occurrences(out, "[AX]"), 0);
    EXPECT_EQ(clipboardOwner(), owner);
    EXPECT_EQ(clipboard->text(), "old text");
    EXPECT_FALSE(target.lines.join('\n').contains("text:"));
}

TEST(X11HotkeyTest, ThePastesOwnControlKeyIsNotTheHotkeyAgain)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    ::testing::internal::CaptureStdout();
    RealRoad road(59, true);  // Left Control
    X11Keystrokes keys(testDisplay());
    const unsigned controlL = keycodeOf(testDisplay(), XK_Control_L);
    ASSERT_TRUE(keys.postKey(controlL, true));
    const bool recording = waitUntil([&] { return road.state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(keys.postKey(controlL, false));
    const bool pasted = target.waitText("hello world");
    // A key after the paste's keystroke: once the manager's watcher has passed it on, it has
    // passed on every key of the paste, and a Control of the paste would have started a
    // second dictation.
    bool markerSeen = false;
    QObject::connect(road.watcher, &KeyEventSource::keyEvent, road.watcher, [&](const ModifierKeyEvent &event) {
        if (event.keyCode == 60 && event.released)
            markerSeen = true;
    });
    const unsigned shiftR = keycodeOf(testDisplay(), XK_Shift_R);
    ASSERT_TRUE(keys.postKey(shiftR, true));
    ASSERT_TRUE(keys.postKey(shiftR, false));
    EXPECT_TRUE(waitUntil([&] { return markerSeen; }));
    QCoreApplication::processEvents();
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recording);
    EXPECT_TRUE(pasted);
    EXPECT_EQ(occurrences(out, "Starting recording..."), 1);
    EXPECT_TRUE(road.idle());
}

TEST(X11PasteTest, HeldShiftDoesNotChangeThePasteShortcut)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    X11Keystrokes keys(testDisplay());
    const unsigned shiftL = keycodeOf(testDisplay(), XK_Shift_L);
    ASSERT_TRUE(keys.postKey(shiftL, true));
    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));
    ::testing::internal::CaptureStdout();
    const bool ok = runTask(paster.paste("shifted words"));
    ::testing::internal::GetCapturedStdout();
    const bool arrived = target.waitText("shifted words");
    // The user's Shift is down again after the paste.
    Display *display = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    char keymap[32] = {};
    XQueryKeymap(display, keymap);
    XCloseDisplay(display);
    ASSERT_TRUE(keys.postKey(shiftL, false));
    EXPECT_TRUE(ok);
    EXPECT_TRUE(arrived);
    EXPECT_TRUE((keymap[shiftL / 8] >> (shiftL % 8)) & 1);
}

TEST(X11PasteTest, TextDictatedIntoAnXtermArrives)
{
    REQUIRE_DISPLAY();
    const QString xterm = QStandardPaths::findExecutable("xterm");
    if (xterm.isEmpty())
        GTEST_SKIP() << "xterm is not installed";
    QTemporaryDir dir;
    const QString out = dir.filePath("typed.txt");
    const QString ready = dir.filePath("ready");  // the terminal is set up
    const QString text = QStringLiteral("dictated into a terminal");
    QProcess terminal;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", testDisplay());
    terminal.setProcessEnvironment(env);
    terminal.start(xterm, {"-title", "quillmere-xterm", "-e", "sh", "-c",
                           QStringLiteral("stty -icanon -echo; : > '%3'; head -c %1 > '%2'")
                               .arg(text.size()).arg(out, ready)});
    ASSERT_TRUE(terminal.waitForStarted());
    // The window is named before it is mapped, and a focus request on an unmapped window fails:
    // wait until it is viewable, then until the server has given it the focus.
    const auto xdotool = [&](const QStringList &args, QString *out = nullptr) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start("xdotool", args);
        const bool ok = process.waitForFinished(10000) && process.exitStatus() == QProcess::NormalExit &&
                        process.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return ok;
    };
    QString window;
    const bool visible = waitUntil([&] {
        QString found;
        if (!xdotool({"search", "--onlyvisible", "--name", "^quillmere-xterm$"}, &found))
            return false;
        window = found.split('\n', Qt::SkipEmptyParts).value(0).trimmed();
        return !window.isEmpty();
    }, startLimit);
    ASSERT_TRUE(visible);
    const bool focused = waitUntil([&] {
        QString active;
        return xdotool({"windowfocus", window}) && xdotool({"getwindowfocus"}, &active) &&
               active.trimmed() == window;
    }, startLimit);
    ASSERT_TRUE(focused);
    ASSERT_TRUE(waitUntil([&] { return QFile::exists(ready); }, startLimit));

    X11Keystrokes probe(testDisplay());
    EXPECT_EQ(probe.pasteShortcutForFocusedWindow(), PasteShortcut::shiftInsert);
    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(paster.paste(text)));
    ::testing::internal::GetCapturedStdout();
    const bool written = waitUntil([&] { QFile f(out); return f.open(QIODevice::ReadOnly) && f.readAll() == text.toUtf8(); },
                                   startLimit);
    terminal.kill();
    terminal.waitForFinished(3000);
    EXPECT_TRUE(written);
}

// Without a focus window (PointerRoot: no window manager, focus follows the mouse) the keys go
// to the window under the pointer, and so does the choice of the paste shortcut. On an X
// server of the test's own, so no other test's window comes between.
TEST(X11PasteTest, WithTheFocusAtPointerRootTheWindowUnderThePointerDecides)
{
    REQUIRE_DISPLAY();
    const QString xterm = QStandardPaths::findExecutable("xterm");
    if (xterm.isEmpty())
        GTEST_SKIP() << "xterm is not installed";
    OwnServer server(700 + int(QCoreApplication::applicationPid() % 200));
    ASSERT_TRUE(server.start());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", server.display());
    const auto runOnServer = [&](const QString &program, const QStringList &args, QString *out = nullptr) {
        QProcess process;
        process.setProcessEnvironment(env);
        process.start(program, args);
        const bool ok = process.waitForFinished(10000) && process.exitCode() == 0;
        if (out)
            *out = QString::fromUtf8(process.readAllStandardOutput());
        return ok;
    };
    QProcess terminal;
    terminal.setProcessEnvironment(env);
    terminal.start(xterm, {"-title", "quillmere-pointer-xterm", "-geometry", "40x10+0+0", "-e", "sleep", "60"});
    ASSERT_TRUE(terminal.waitForStarted());
    // Mapped, so that the pointer can be over it.
    QString found;
    ASSERT_TRUE(runOnServer("xdotool", {"search", "--sync", "--onlyvisible", "--name", "quillmere-pointer-xterm"}, &found));
    const QString window = found.split('\n').value(0).trimmed();
    ASSERT_FALSE(window.isEmpty());

    Display *display = XOpenDisplay(server.display().toLocal8Bit().constData());
    ASSERT_NE(display, nullptr);
    XSetInputFocus(display, PointerRoot, RevertToPointerRoot, CurrentTime);
    XSync(display, False);
    X11Keystrokes probe(server.display());
    ASSERT_TRUE(runOnServer("xdotool", {"mousemove", "--sync", "--window", window, "20", "20"}));
    EXPECT_EQ(probe.pasteShortcutForFocusedWindow(), PasteShortcut::shiftInsert) << "over the terminal";
    ASSERT_TRUE(runOnServer("xdotool", {"mousemove", "--sync", "600", "450"}));
    EXPECT_EQ(probe.pasteShortcutForFocusedWindow(), PasteShortcut::controlV) << "over the bare root";

    XCloseDisplay(display);
    terminal.kill();
    terminal.waitForFinished(3000);
}

TEST(X11ClipboardTest, AnOwnerThatNeverAnswersCostsOnlyTheBudget)
{
    REQUIRE_DISPLAY();
    // Owns the clipboard and never reads its events.
    Display *owner = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    ASSERT_NE(owner, nullptr);
    const Window window = XCreateSimpleWindow(owner, DefaultRootWindow(owner), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(owner, XInternAtom(owner, "CLIPBOARD", False), window, CurrentTime);
    XSync(owner, False);
    X11Clipboard clipboard;
    std::unique_ptr<QMimeData> saved = clipboard.save(Selection::clipboard, std::chrono::milliseconds(300));
    const std::optional<QString> text = clipboard.text(Selection::clipboard, std::chrono::milliseconds(100));
    XCloseDisplay(owner);
    EXPECT_EQ(saved, nullptr);
    EXPECT_FALSE(text.has_value());
}

// A clipboard manager after the CLIPBOARD_MANAGER convention, on a connection and a thread of
// its own: asked to convert SAVE_TARGETS, it fetches the clipboard's text, takes the clipboard
// over, serves that text from then on and answers the request. Or it takes the clipboard over
// without a word, or it ignores the request altogether (as managers do that keep a copy of
// every content instead).
class ClipboardManager {
public:
    enum class Manner { answers, answersAMomentAfterTakingOver, takesOverQuietly, ignores };

    explicit ClipboardManager(Manner manner) : m_manner(manner)
    {
        m_display = XOpenDisplay(testDisplay().toLocal8Bit().constData());
        if (!m_display)
            return;
        m_window = XCreateSimpleWindow(m_display, DefaultRootWindow(m_display), 0, 0, 1, 1, 0, 0, 0);
        m_manager = XInternAtom(m_display, "CLIPBOARD_MANAGER", False);
        m_clipboard = XInternAtom(m_display, "CLIPBOARD", False);
        m_utf8 = XInternAtom(m_display, "UTF8_STRING", False);
        m_targets = XInternAtom(m_display, "TARGETS", False);
        m_property = XInternAtom(m_display, "MANAGER_COPY", False);
        XSetSelectionOwner(m_display, m_manager, m_window, CurrentTime);
        XSync(m_display, False);
        m_thread = std::thread([this] { serve(); });
    }
    ~ClipboardManager()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
        if (m_display)
            XCloseDisplay(m_display);
    }
    bool running() const { return m_thread.joinable(); }
    QString saved()
    {
        std::lock_guard lock(m_mutex);
        return m_saved;
    }

private:
    void serve()
    {
        Window requestor = None;
        Atom requestProperty = None;
        while (!m_stop) {
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == SelectionRequest && event.xselectionrequest.selection == m_manager
                    && m_manner != Manner::ignores) {
                    // SAVE_TARGETS: fetch the text first, answer once it is ours.
                    requestor = event.xselectionrequest.requestor;
                    requestProperty = event.xselectionrequest.property;
                    XConvertSelection(m_display, m_clipboard, m_utf8, m_property, m_window, CurrentTime);
                } else if (event.type == SelectionNotify && event.xselection.selection == m_clipboard) {
                    keep(event.xselection.property == m_property);
                    XSetSelectionOwner(m_display, m_clipboard, m_window, CurrentTime);
                    if (m_manner == Manner::answersAMomentAfterTakingOver) {
                        // The clipboard's new owner is seen well before the answer.
                        XSync(m_display, False);
                        std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    }
                    if (m_manner == Manner::answers || m_manner == Manner::answersAMomentAfterTakingOver)
                        answer(requestor, requestProperty);
                } else if (event.type == SelectionRequest && event.xselectionrequest.selection == m_clipboard) {
                    give(event.xselectionrequest);
                }
            }
            XFlush(m_display);
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    void keep(bool arrived)
    {
        if (!arrived)
            return;
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char *data = nullptr;
        XGetWindowProperty(m_display, m_window, m_property, 0, 1 << 20, True, AnyPropertyType, &type, &format, &items,
                           &after, &data);
        std::lock_guard lock(m_mutex);
        m_saved = QString::fromUtf8(reinterpret_cast<const char *>(data), int(items));
        if (data)
            XFree(data);
    }
    void answer(Window requestor, Atom property)
    {
        XEvent notify = {};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = requestor;
        notify.xselection.selection = m_manager;
        notify.xselection.target = XInternAtom(m_display, "SAVE_TARGETS", False);
        notify.xselection.property = property;
        notify.xselection.time = CurrentTime;
        XSendEvent(m_display, requestor, False, 0, &notify);
    }
    void give(const XSelectionRequestEvent &request)
    {
        XEvent notify = {};
        notify.xselection.type = SelectionNotify;
        notify.xselection.requestor = request.requestor;
        notify.xselection.selection = request.selection;
        notify.xselection.target = request.target;
        notify.xselection.time = request.time;
        notify.xselection.property = request.property;
        if (request.target == m_targets) {
            Atom offered[] = {m_targets, m_utf8};
            XChangeProperty(m_display, request.requestor, request.property, XA_ATOM, 32, PropModeReplace,
                            reinterpret_cast<unsigned char *>(offered), 2);
        } else if (request.target == m_utf8) {
            const QByteArray text = saved().toUtf8();
            XChangeProperty(m_display, request.requestor, request.property, m_utf8, 8, PropModeReplace,
                            reinterpret_cast<const unsigned char *>(text.constData()), int(text.size()));
        } else {
            notify.xselection.property = None;
        }
        XSendEvent(m_display, request.requestor, False, 0, &notify);
    }

    Manner m_manner;
    Display *m_display = nullptr;
    Window m_window = 0;
    Atom m_manager = 0, m_clipboard = 0, m_utf8 = 0, m_targets = 0, m_property = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    QString m_saved;
    std::thread m_thread;
};

// At quit the clipboard we own goes to the clipboard manager where one confirms (also a moment
// after it took the clipboard over); everything
// else (no manager, one that takes it quietly or ignores the request, the primary selection)
// to keepers of ours, which serve it once we let go.
TEST(X11ClipboardTest, AtQuitTheClipboardGoesToTheClipboardManagerOrAKeeper)
{
    REQUIRE_DISPLAY();
    x11::setSelectionKeeperProgram(QStringLiteral(QUILLMERE_BINARY));
    X11Clipboard clipboard;
    // What an earlier test left of ours goes first.
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        if (clipboard.ownsContent(selection))
            clipboard.restore(selection, nullptr);
    }
    EXPECT_EQ(clipboard.handOverToManager(std::chrono::milliseconds(300)), Clipboard::HandOver::nothingOwned);
    const struct {
        std::optional<ClipboardManager::Manner> manner;
        Clipboard::HandOver expected;
    } cases[] = {
        {std::nullopt, Clipboard::HandOver::kept},
        {ClipboardManager::Manner::answers, Clipboard::HandOver::saved},
        {ClipboardManager::Manner::answersAMomentAfterTakingOver, Clipboard::HandOver::saved},
        {ClipboardManager::Manner::takesOverQuietly, Clipboard::HandOver::takenUnconfirmed},
        {ClipboardManager::Manner::ignores, Clipboard::HandOver::kept},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.manner ? int(*c.manner) : -1);
        clipboard.setText(Selection::clipboard, "keep me");
        clipboard.setText(Selection::primary, "selected");
        std::optional<ClipboardManager> manager;
        if (c.manner) {
            manager.emplace(*c.manner);
            ASSERT_TRUE(manager->running());
        }
        // The budget only runs out where the manager ignores the request.
        const auto budget = c.manner == ClipboardManager::Manner::ignores ? std::chrono::seconds(1)
                                                                           : std::chrono::seconds(10);
        EXPECT_EQ(clipboard.handOverToManager(budget), c.expected);
        EXPECT_FALSE(clipboard.ownsContent(Selection::clipboard));
        EXPECT_FALSE(clipboard.ownsContent(Selection::primary));
        if (c.manner && *c.manner != ClipboardManager::Manner::ignores) {
            EXPECT_EQ(manager->saved(), "keep me");
        }
        EXPECT_EQ(clipboard.text(Selection::clipboard, std::chrono::seconds(5)), "keep me");
        EXPECT_EQ(clipboard.text(Selection::primary, std::chrono::seconds(5)), "selected");
    }
    x11::setSelectionKeeperProgram({});
    endKeepers();
}

// A keeper slow to start, as on a loaded machine (here it sleeps 7 s first, past the first
// wait), still gets what is ours at quit: the quit waits for it while it runs.
TEST(X11ClipboardTest, AtQuitAKeeperSlowToStartIsWaitedFor)
{
    REQUIRE_DISPLAY();
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString slowKeeper = dir.filePath(QStringLiteral("slow-keeper"));
    {
        QFile script(slowKeeper);
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("#!/bin/sh\nsleep 7\nexec \"" QUILLMERE_BINARY "\" \"$@\"\n");
    }
    ASSERT_TRUE(QFile::setPermissions(slowKeeper, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    x11::setSelectionKeeperProgram(slowKeeper);
    X11Clipboard clipboard;
    for (Selection selection : {Selection::clipboard, Selection::primary}) {
        if (clipboard.ownsContent(selection))
            clipboard.restore(selection, nullptr);
    }
    clipboard.setText(Selection::clipboard, "keep me");
    EXPECT_EQ(clipboard.handOverToManager(std::chrono::seconds(1)), Clipboard::HandOver::kept);
    EXPECT_FALSE(clipboard.ownsContent(Selection::clipboard));
    EXPECT_EQ(clipboard.text(Selection::clipboard, std::chrono::seconds(5)), "keep me");
    x11::setSelectionKeeperProgram({});
    endKeepers();
}

// A keeper started for an owner, on the suite's server; ended (with any other this process
// started) when the test ends.
struct Keeper {
    Keeper(const char *selection, Window owner)
    {
        x11::setSelectionKeeperProgram(QStringLiteral(QUILLMERE_BINARY));
        const std::vector<qint64> before = x11::startedSelectionKeepers();
        started = x11::startSelectionKeeper(QString::fromLatin1(selection), owner);
        if (started && x11::startedSelectionKeepers().size() > before.size())
            pid = pid_t(x11::startedSelectionKeepers().back());
    }
    ~Keeper()
    {
        x11::setSelectionKeeperProgram({});
        endKeepers();
    }
    bool running() const { return pid > 0 && ::kill(pid, 0) == 0; }
    bool started = false;
    pid_t pid = 0;
};

// The owner never answers TIMESTAMP, and another client copies while the keeper waits for
// it: the keeper takes the selection only with a time from before that copy, which the server
// refuses, so the newer owner keeps it.
TEST(X11KeeperTest, NeverTakesTheSelectionFromALaterOwner)
{
    REQUIRE_DISPLAY();
    SelectionOwner owner(testDisplay(), "CLIPBOARD", {{"UTF8_STRING", "old words"}},
                         SelectionOwner::Habit::silentOnTimestamp);
    ASSERT_TRUE(owner.owns());
    Keeper keeper("CLIPBOARD", owner.window());
    ASSERT_TRUE(keeper.started);
    ASSERT_TRUE(waitUntil([&] { return owner.timestampRequests() > 0; }));
    SelectionOwner later(testDisplay(), "CLIPBOARD", {{"UTF8_STRING", "copied later"}});
    ASSERT_TRUE(later.owns());
    EXPECT_TRUE(waitUntil([&] { return !keeper.running(); }, std::chrono::seconds(40))) << "the keeper gave up";
    EXPECT_TRUE(later.owns());
    EXPECT_EQ(clipboardOwner(), later.window());
}

// A SelectionClear that a client sends (not the server's) does not end the keeper.
TEST(X11KeeperTest, ASelectionClearSentByAClientIsIgnored)
{
    REQUIRE_DISPLAY();
    SelectionOwner owner(testDisplay(), "CLIPBOARD", {{"UTF8_STRING", "kept words"}});
    ASSERT_TRUE(owner.owns());
    Keeper keeper("CLIPBOARD", owner.window());
    ASSERT_TRUE(keeper.started);
    ASSERT_TRUE(waitUntil([&] { return clipboardOwner() != None && clipboardOwner() != owner.window(); }));
    const Window kept = clipboardOwner();

    Display *x = XOpenDisplay(testDisplay().toLocal8Bit().constData());
    ASSERT_NE(x, nullptr);
    XEvent clear = {};
    clear.xselectionclear.type = SelectionClear;
    clear.xselectionclear.window = kept;
    clear.xselectionclear.selection = XInternAtom(x, "CLIPBOARD", False);
    clear.xselectionclear.time = CurrentTime;
    XSendEvent(x, kept, False, NoEventMask, &clear);
    XSync(x, False);
    XCloseDisplay(x);
    // The keeper reads its events in order: a read after the sent event is answered only if
    // it is still there.
    x11::SelectionReader reader(testDisplay());
    EXPECT_EQ(reader.readText("CLIPBOARD", std::chrono::seconds(5)), QStringLiteral("kept words"));
    EXPECT_EQ(clipboardOwner(), kept);
    EXPECT_TRUE(keeper.running());
}

std::optional<x11::SelectionData> readClipboardElsewhere(qsizetype cap = 1 << 20);

// Content its owner marked secret (a password manager's) comes back with the mark after a
// paste and is never served by a keeper: at quit it goes with the application.
TEST(X11ClipboardTest, ASecretIsRestoredWithItsMarkAndNotKeptPastTheEnd)
{
    REQUIRE_DISPLAY();
    x11::setSelectionKeeperProgram(QStringLiteral(QUILLMERE_BINARY));
    const size_t keepersBefore = x11::startedSelectionKeepers().size();
    X11Clipboard clipboard;
    if (clipboard.ownsContent(Selection::primary))
        clipboard.restore(Selection::primary, nullptr);
    {
        SelectionOwner manager(testDisplay(), "CLIPBOARD",
                               {{"UTF8_STRING", "hunter2"}, {"x-kde-passwordManagerHint", "secret"}});
        ASSERT_TRUE(manager.owns());
        std::unique_ptr<QMimeData> saved = clipboard.save(Selection::clipboard, std::chrono::seconds(2));
        ASSERT_NE(saved, nullptr);
        clipboard.setText(Selection::clipboard, "dictated words");
        ASSERT_TRUE(waitUntil([&] { return !manager.owns(); }));
        clipboard.restore(Selection::clipboard, std::move(saved));
    }
    const std::optional<x11::SelectionData> back = readClipboardElsewhere();
    ASSERT_TRUE(back.has_value());
    std::map<QString, QByteArray> formats(back->formats.begin(), back->formats.end());
    EXPECT_EQ(formats["x-kde-passwordManagerHint"], "secret");
    EXPECT_EQ(formats["UTF8_STRING"], "hunter2");
    EXPECT_TRUE(clipboard.ownsContent(Selection::clipboard)) << "no keeper took it";
    EXPECT_EQ(x11::startedSelectionKeepers().size(), keepersBefore);

    EXPECT_EQ(clipboard.handOverToManager(std::chrono::milliseconds(500)), Clipboard::HandOver::secretLetGo);
    EXPECT_EQ(x11::startedSelectionKeepers().size(), keepersBefore);
    EXPECT_EQ(clipboardOwner(), Window(None));
    x11::setSelectionKeeperProgram({});
    endKeepers();
}

// An owner offering more targets than are worth naming: its text is saved, and the log says
// how many it offered.
TEST(X11ClipboardTest, AnOwnerWithTooManyTargetsKeepsItsTextAndTheLogSaysWhy)
{
    REQUIRE_DISPLAY();
    std::vector<std::pair<QByteArray, QByteArray>> targets{{"UTF8_STRING", "the words"}};
    for (int i = 0; i < 10003; ++i)
        targets.emplace_back("x-format-" + QByteArray::number(i), "x");
    SelectionOwner owner(testDisplay(), "CLIPBOARD", targets);
    ASSERT_TRUE(owner.owns());
    X11Clipboard clipboard;
    ::testing::internal::CaptureStdout();
    const std::unique_ptr<QMimeData> saved = clipboard.save(Selection::clipboard, std::chrono::seconds(5));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(saved, nullptr);
    EXPECT_EQ(saved->text(), "the words");
    EXPECT_EQ(out, "[AX] Clipboard owner offers 10005 targets, more than 1000 formats: saved only its text\n");
}

// A stand-in for the application on a server of its own: it pastes (the old clipboard saved
// first) and is then ended one way or another.
class ClipboardApp {
public:
    explicit ClipboardApp(const OwnServer &server)
    {
        QProcessEnvironment env = server.environment();
        env.insert("QT_QPA_PLATFORM", "xcb");
        m_process.setProcessEnvironment(env);
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                lines << QString::fromUtf8(m_process.readLine()).chopped(1);
        });
        m_process.start(QString::fromLocal8Bit(QUILLMERE_CLIPBOARD_APP), {"dictated words"});
        m_process.waitForStarted();
    }
    ~ClipboardApp()
    {
        m_process.kill();
        m_process.waitForFinished(5000);
    }
    void send(const QByteArray &lines) { m_process.write(lines); }
    QProcess &process() { return m_process; }
    bool ended() { return waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, std::chrono::seconds(30)); }
    QStringList lines;

private:
    QProcess m_process;
};

enum class Ending { quit, terminated, connectionClosed, killed };

// Whatever way the application ends after a dictation, with or without a clipboard manager,
// the user's clipboard (its text and its HTML) is there for the next program that asks; a quit
// while the paste was still under way leaves the dictated text instead.
TEST(X11ClipboardTest, TheUsersClipboardOutlivesTheApplicationHoweverItEnds)
{
    REQUIRE_DISPLAY();
    const bool haveManager = !QStandardPaths::findExecutable("xfce4-clipman").isEmpty();
    OwnServer server(2000 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(server.start());
    const QByteArray text = "old text";
    const QByteArray html = "<b>old</b> text";
    Display *x = XOpenDisplay(server.display().toLocal8Bit().constData());
    ASSERT_NE(x, nullptr);
    const Atom clipboardAtom = XInternAtom(x, "CLIPBOARD", False);
    const auto clipboardNow = [&] {
        x11::SelectionReader reader(server.display());
        std::optional<x11::SelectionData> data = reader.read("CLIPBOARD", std::chrono::seconds(5), 1 << 20, 1 << 20);
        std::map<QString, QByteArray> formats;
        if (data)
            formats.insert(data->formats.begin(), data->formats.end());
        return formats;
    };
    QProcess manager;
    const struct {
        const char *name;
        Ending ending;
        bool withManager;
        bool quitWhilePasting;
    } cases[] = {
        {"quit", Ending::quit, false, false},
        {"SIGTERM", Ending::terminated, false, false},
        {"X connection closed", Ending::connectionClosed, false, false},
        {"SIGKILL", Ending::killed, false, false},
        {"quit while pasting", Ending::quit, false, true},
        {"quit, clipboard manager", Ending::quit, true, false},
        {"SIGTERM, clipboard manager", Ending::terminated, true, false},
        {"X connection closed, clipboard manager", Ending::connectionClosed, true, false},
        {"SIGKILL, clipboard manager", Ending::killed, true, false},
        {"SIGTERM while pasting, clipboard manager", Ending::terminated, true, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        if (c.withManager && !haveManager)
            continue;
        if (c.withManager && manager.state() == QProcess::NotRunning) {
            manager.setProcessEnvironment(server.environment());
            manager.setProcessChannelMode(QProcess::ForwardedErrorChannel);
            manager.start("xfce4-clipman", {});
            const Atom managerAtom = XInternAtom(x, "CLIPBOARD_MANAGER", False);
            ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(x, managerAtom) != None; }, std::chrono::seconds(30)));
        }
        SelectionOwner copied(server.display(), "CLIPBOARD", {{"UTF8_STRING", text}, {"text/html", html}});
        ASSERT_TRUE(copied.owns());
        ClipboardApp app(server);
        if (c.quitWhilePasting) {
            // One write: the quit comes in the same turn as the paste, before any restore.
            app.send(c.ending == Ending::quit ? "paste\nquit\n" : "paste\nsignal\n");
            ASSERT_TRUE(app.ended());
            EXPECT_TRUE(waitUntil([&] { return clipboardNow()["UTF8_STRING"] == "dictated words"; }))
                << "the dictation stays on the clipboard";
            continue;
        }
        app.send("paste\n");
        ASSERT_TRUE(waitUntil([&] { return app.lines.contains("pasted"); }));
        const Window appWindow = XGetSelectionOwner(x, clipboardAtom);
        ASSERT_TRUE(waitUntil([&] { return app.lines.contains("restored"); }));
        switch (c.ending) {
        case Ending::quit: app.send("quit\n"); break;
        case Ending::terminated: app.process().terminate(); break;
        case Ending::connectionClosed:
        case Ending::killed:
            // Nothing runs in the application at its end: what it restored is already served
            // from elsewhere.
            ASSERT_TRUE(waitUntil([&] { return XGetSelectionOwner(x, clipboardAtom) != appWindow; }));
            if (c.ending == Ending::killed) {
                app.process().kill();
            } else {
                XKillClient(x, appWindow);
                XSync(x, False);
            }
            break;
        }
        ASSERT_TRUE(app.ended());
        std::map<QString, QByteArray> after;
        EXPECT_TRUE(waitUntil([&] {
            after = clipboardNow();
            return after["UTF8_STRING"] == text && after["text/html"] == html;
        })) << after["UTF8_STRING"].toStdString() << " / " << after["text/html"].toStdString() << "\n"
            << app.lines.join('\n').toStdString();
    }
    if (manager.state() != QProcess::NotRunning) {
        manager.terminate();
        manager.waitForFinished(5000);
    }
    XCloseDisplay(x);
}

// What a file manager's Cut puts on the clipboard: the file list in three forms, the mark of a
// Cut, an office program's own format; and two targets of the selection protocol itself.
std::vector<std::pair<QByteArray, QByteArray>> cutFiles()
{
    return {{"UTF8_STRING", "/home/user/report.odt"},
            {"text/uri-list", "file:///home/user/report.odt\r\n"},
            {"x-special/gnome-copied-files", "cut\nfile:///home/user/report.odt"},
            {"application/x-kde-cutselection", "1"},
            {"application/vnd.oasis.opendocument.text", QByteArray("PK\x03\x04odt-bytes", 13)},
            {"TIMESTAMP", "not content"},
            {"MULTIPLE", "not content"}};
}

// The clipboard's targets as another client reads them (on a thread of its own, so that this
// thread's event loop can serve the clipboard when this process owns it).
std::optional<x11::SelectionData> readClipboardElsewhere(qsizetype cap)
{
    std::optional<x11::SelectionData> data;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        x11::SelectionReader selection(testDisplay());
        data = selection.read("CLIPBOARD", std::chrono::seconds(20), cap, cap);
        done = true;
    });
    waitUntil([&] { return done.load(); });
    reader.join();
    return data;
}

TEST(X11ClipboardTest, EveryFormatOfAFileListComesBackAfterAPaste)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false);
    ASSERT_TRUE(target.waitReady());
    SelectionOwner owner(testDisplay(), "CLIPBOARD", cutFiles());
    ASSERT_TRUE(owner.owns());
    {
        // The protocol's own targets are not content.
        X11Clipboard clipboard;
        const std::unique_ptr<QMimeData> saved = clipboard.save(Selection::clipboard, std::chrono::seconds(2));
        ASSERT_NE(saved, nullptr);
        EXPECT_FALSE(saved->hasFormat("TIMESTAMP"));
        EXPECT_FALSE(saved->hasFormat("MULTIPLE"));
        EXPECT_TRUE(saved->hasFormat("x-special/gnome-copied-files"));
    }

    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(paster.paste("dictated words")));
    ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(target.waitText("dictated words"));
    ASSERT_TRUE(waitUntil([&] { return !paster.restorePending(); }));

    const std::optional<x11::SelectionData> back = readClipboardElsewhere();
    ASSERT_TRUE(back.has_value());
    std::map<QString, QByteArray> formats(back->formats.begin(), back->formats.end());
    for (const auto &[name, bytes] : cutFiles()) {
        if (name == "TIMESTAMP" || name == "MULTIPLE")
            continue;
        SCOPED_TRACE(name.toStdString());
        ASSERT_TRUE(formats.count(QString::fromLatin1(name)));
        EXPECT_EQ(formats[QString::fromLatin1(name)], bytes);
    }
}

// A Qt program's screen-sized picture: after a paste every image format offered is whole (none
// served empty), PNG among them.
TEST(X11ClipboardTest, AScreenSizedImageKeepsItsPngWhole)
{
    REQUIRE_DISPLAY();
    PasteTarget target(false, false, {"--own-image"});
    ASSERT_TRUE(target.waitReady());
    QClipboard *clipboard = QGuiApplication::clipboard();
    ASSERT_TRUE(waitUntil([&] { return clipboard->mimeData()->hasFormat("image/png"); }));
    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(testDisplay()));
    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(paster.paste("dictated words"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(pasted) << out;
    EXPECT_TRUE(target.waitText("dictated words"));
    ASSERT_TRUE(waitUntil([&] { return !paster.restorePending(); }, std::chrono::seconds(20)));

    const std::optional<x11::SelectionData> back = readClipboardElsewhere(64 << 20);
    ASSERT_TRUE(back.has_value());
    std::map<QString, QByteArray> formats(back->formats.begin(), back->formats.end());
    EXPECT_EQ(int(formats.size()), back->offered) << "every format offered can be read";
    for (const auto &[name, bytes] : formats)
        EXPECT_FALSE(bytes.isEmpty()) << name.toStdString() << " is offered empty";
    ASSERT_TRUE(formats.count("image/png")) << out;
    const QImage image = QImage::fromData(formats["image/png"], "PNG");
    EXPECT_EQ(image.size(), QSize(2560, 1440));
}

// Over the cap of a target, or over what is left of the cap in all, a format is left out and
// the others are kept.
TEST(X11ClipboardTest, FormatsOverTheSizeCapsAreLeftOut)
{
    REQUIRE_DISPLAY();
    SelectionOwner owner(testDisplay(), "CLIPBOARD", cutFiles());
    ASSERT_TRUE(owner.owns());
    x11::SelectionReader reader(testDisplay());
    const std::optional<x11::SelectionData> perTarget = reader.read("CLIPBOARD", std::chrono::seconds(5), 1 << 20, 21);
    ASSERT_TRUE(perTarget.has_value());
    EXPECT_FALSE(perTarget->complete);
    EXPECT_EQ(perTarget->offered, 5);
    std::vector<QString> kept;
    // The formats come in the order their answers arrive.
    for (const auto &format : perTarget->formats)
        kept.push_back(format.first);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<QString>{"UTF8_STRING", "application/vnd.oasis.opendocument.text",
                                          "application/x-kde-cutselection"}));

    const std::optional<x11::SelectionData> inAll = reader.read("CLIPBOARD", std::chrono::seconds(5), 22, 1 << 20);
    ASSERT_TRUE(inAll.has_value());
    EXPECT_FALSE(inAll->complete);
    kept.clear();
    for (const auto &format : inAll->formats)
        kept.push_back(format.first);
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<QString>{"UTF8_STRING", "application/x-kde-cutselection"}));
}

// Transfers larger than the owner puts in one property come in chunks (INCR): whole when the
// caps allow, left out when they pass the per-format cap or what the total leaves, with the
// other formats still read.
TEST(X11ClipboardTest, IncrementalTransfersComeWholeWithinTheCaps)
{
    REQUIRE_DISPLAY();
    constexpr qsizetype MiB = 1024 * 1024;
    // Bytes that show a chunk lost, doubled or out of order.
    auto pattern = [](qsizetype size, char seed) {
        QByteArray bytes(size, Qt::Uninitialized);
        for (qsizetype i = 0; i < size; ++i)
            bytes[i] = char(seed + i * 7 + (i >> 16));
        return bytes;
    };
    const QByteArray large = pattern(20 * MiB, 1), nine = pattern(9 * MiB, 2), nineMore = pattern(9 * MiB, 3);
    const QByteArray small("a small format");
    const struct {
        const char *name;
        std::vector<std::pair<QByteArray, QByteArray>> targets;
        qsizetype total, perTarget;
        std::vector<QByteArray> kept;  // formats that must be read (the owner offers them in its own order)
        size_t keptCount;              // how many are read in all
        bool complete;
    } cases[] = {
        {"above 16 MiB within the caps", {{"image/png", large}, {"text/plain", small}}, 64 * MiB, 32 * MiB,
         {"image/png", "text/plain"}, 2, true},
        {"past the per-format cap", {{"image/png", large}, {"text/plain", small}}, 64 * MiB, 16 * MiB,
         {"text/plain"}, 1, false},
        // Whichever of the two large ones is offered second does not fit what is left.
        {"past what the total cap leaves", {{"image/bmp", nine}, {"image/png", nineMore}, {"text/plain", small}},
         16 * MiB, 16 * MiB, {"text/plain"}, 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        SelectionOwner owner(testDisplay(), "CLIPBOARD", c.targets, 256 * 1024);
        ASSERT_TRUE(owner.owns());
        x11::SelectionReader reader(testDisplay());
        const std::optional<x11::SelectionData> read = reader.read("CLIPBOARD", std::chrono::seconds(60), c.total,
                                                                   c.perTarget);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->complete, c.complete);
        std::vector<QByteArray> kept;
        for (const auto &[name, bytes] : read->formats) {
            kept.push_back(name.toLatin1());
            for (const auto &[target, data] : c.targets) {
                if (target == name.toLatin1()) {
                    EXPECT_TRUE(bytes == data) << target.constData() << ": " << bytes.size() << " of " << data.size()
                                               << " bytes, or other ones";
                }
            }
        }
        EXPECT_EQ(kept.size(), c.keptCount);
        for (const QByteArray &name : c.kept)
            EXPECT_NE(std::find(kept.begin(), kept.end(), name), kept.end()) << name.constData();
    }
}

// A layout where Right Alt is AltGr (French), on an X server of the test's own so the layout
// change reaches no other test.
class FrenchKeyboard {
public:
    FrenchKeyboard() : m_server(900 + int(QCoreApplication::applicationPid() % 90)) {}
    ~FrenchKeyboard()
    {
        if (m_tk.state() != QProcess::NotRunning) {
            m_tk.kill();
            m_tk.waitForFinished(3000);
        }
    }
    bool start()
    {
        if (!m_server.start())
            return false;
        return setLayout("fr");
    }
    bool setLayout(const QString &layout)
    {
        QProcess setxkbmap;
        setxkbmap.start("setxkbmap", {"-display", display(), layout});
        return setxkbmap.waitForFinished(10000) && setxkbmap.exitCode() == 0;
    }
    QString display() const { return m_server.display(); }

    // A Tk entry with the focus; it prints "ready", then "text:" and its content after each change.
    bool startTk()
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", display());
        m_tk.setProcessEnvironment(env);
        m_tk.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_tk, &QProcess::readyReadStandardOutput, [this] {
            while (m_tk.canReadLine())
                lines << QString::fromUtf8(m_tk.readLine()).chopped(1);
        });
        m_tk.start("wish", {});
        if (!m_tk.waitForStarted())
            return false;
        m_tk.write("entry .e -textvariable typed\n"
                   "pack .e\n"
                   "trace add variable typed write {apply {args {puts \"text:$::typed\"; flush stdout}}}\n"
                   "update\n"
                   "focus -force .e\n"
                   "update\n"
                   "puts ready\n"
                   "flush stdout\n");
        return waitUntil([this] { return lines.contains("ready"); });
    }

    QStringList lines;

private:
    OwnServer m_server;
    QProcess m_tk;
};

TEST(X11LayoutTest, RightAltIsAltGrWhereTheLayoutSaysSo)
{
    REQUIRE_DISPLAY();
    FrenchKeyboard keyboard;
    ASSERT_TRUE(keyboard.start());
    EXPECT_TRUE(hotkeyIsAltGr(61, keyboard.display()));
    EXPECT_FALSE(hotkeyIsAltGr(58, keyboard.display())) << "Left Alt";
    ASSERT_TRUE(keyboard.setLayout("us"));
    EXPECT_FALSE(hotkeyIsAltGr(61, keyboard.display()));
    EXPECT_FALSE(hotkeyIsAltGr(61, ":4711")) << "no display";
}

// With Right Alt as AltGr, AltGr+0 types "@" into the focused window and nothing else happens;
// a hold of the key alone still dictates.
TEST(X11HotkeyTest, AltGrChordTypesAndDoesNotDictate)
{
    REQUIRE_DISPLAY();
    if (QStandardPaths::findExecutable("wish").isEmpty() || QStandardPaths::findExecutable("setxkbmap").isEmpty())
        GTEST_SKIP() << "wish or setxkbmap is not installed";
    FrenchKeyboard keyboard;
    ASSERT_TRUE(keyboard.start());
    ASSERT_TRUE(keyboard.startTk());

    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    settings.setHotkeyKeyCode(61);
    ServiceScript script;
    RecordingState state;
    auto paster = std::make_unique<FakePaster>();
    FakePaster *pasted = paster.get();
    RecordingCoordinator coordinator(state, std::make_unique<FakeCapture>(), std::move(paster),
                                     std::make_unique<FakeServices>(script));
    FakeFeedback feedback;
    HotkeyManager manager(coordinator, settings, &feedback, std::make_unique<X11KeyWatcher>(keyboard.display()));
    ::testing::internal::CaptureStdout();
    manager.registerHotkey();

    X11Keystrokes keys(keyboard.display());
    const unsigned zero = keycodeOf(keyboard.display(), XK_agrave);  // the 0 key of the French layout
    ASSERT_NE(zero, 0u);
    ASSERT_TRUE(keys.postKey(108, true));
    const bool recording = waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(keys.postKey(zero, true));
    ASSERT_TRUE(keys.postKey(zero, false));
    const bool typed = waitUntil([&] { return keyboard.lines.contains("text:@"); });
    ASSERT_TRUE(keys.postKey(108, false));
    const bool dropped = waitUntil([&] {
        return state.phase().kind() == RecordingPhase::Kind::ready && feedback.calls.endsWith("icon0");
    });
    const std::string chordOut = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recording);
    EXPECT_TRUE(typed) << keyboard.lines.join(' ').toStdString();
    ASSERT_TRUE(dropped);
    EXPECT_TRUE(pasted->pasted.empty());
    EXPECT_TRUE(script.received.empty()) << "nothing was transcribed";
    EXPECT_FALSE(manager.isProcessingMark());
    EXPECT_EQ(chordOut, "Hotkey registered: Hold configured key to record, release to transcribe\n"
                        "Starting recording...\n"
                        "[Recording] Started\n"
                        "Hotkey held with another key (a shortcut, not a dictation): dropped\n");
    EXPECT_EQ(keyboard.lines.filter("text:"), QStringList{"text:@"});

    // The key alone is a dictation.
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(keys.postKey(108, true));
    const bool again = waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(keys.postKey(108, false));
    const bool done = waitUntil([&] { return !pasted->pasted.empty() && !manager.isProcessingMark(); });
    ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(again);
    ASSERT_TRUE(done);
    EXPECT_EQ(pasted->pasted, std::vector<QString>{"hello world"});
}

} // namespace

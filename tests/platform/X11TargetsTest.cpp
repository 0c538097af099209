// The paste into each kind of window a user types into (Tk, Qt, GTK, xterm), focused the ways
// desktops focus them: set directly (no window manager, focus follows the mouse, Tk's focus
// -force) or activated by a window manager. After the paste the user's own typing must still
// reach the same field: nothing the paste does may change a window's idea of its focus.
// Each case on an X server of its own, with openbox where the case says.
#include "dictation/Fakes.h"
#include "support/async.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AccessibilityPaster.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "platform/Keystrokes.h"
#include "platform/UserDefaults.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"
#include "platform/x11/X11SelectionKeeper.h"
#include "support/FakePlatform.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QSignalSpy>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTimer>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QClipboard>
#include <QCoreApplication>
#include <gtest/gtest.h>

// Last: Xlib's macros must not reach the Qt headers.
#include "support/OwnXServer.h"
#include <X11/XKBlib.h>
#include <X11/extensions/XInput2.h>

#include <chrono>
#include <functional>
#include <memory>

#include <signal.h>

using namespace quillmere;
using namespace quillmere::test;
using namespace std::chrono_literals;

namespace {

enum class FieldKind { tk, qt, gtk, xterm, shell };
enum class FieldFocus {
    direct,     // set by the window itself or XSetInputFocus (Tk: focus -force)
    activated,  // the window manager activates it (_NET_ACTIVE_WINDOW)
};

struct TargetCase {
    const char *name;
    FieldKind kind;
    bool windowManager;
    FieldFocus focus;
};

// A text field in a process of its own. Tk, Qt and GTK print "ready" once the field has the
// keyboard focus and "text:" with the content after each change; the terminal writes what it
// receives to a file.
class TextField {
public:
    TextField(const OwnServer &server, FieldKind kind, FieldFocus focus) : m_server(server), m_kind(kind), m_focus(focus)
    {
        m_process.setProcessEnvironment(server.environment());
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QObject::connect(&m_process, &QProcess::readyReadStandardOutput, [this] {
            while (m_process.canReadLine())
                m_lines << QString::fromUtf8(m_process.readLine()).chopped(1);
        });
    }
    ~TextField()
    {
        m_process.kill();
        m_process.waitForFinished(3000);
    }
    // Empty when the toolkit is not installed.
    static QString programOf(FieldKind kind)
    {
        switch (kind) {
        case FieldKind::tk: return QStandardPaths::findExecutable("wish");
        case FieldKind::qt: return QString::fromLocal8Bit(QUILLMERE_PASTE_TARGET);
        case FieldKind::gtk: {
            // The system's interpreter, where the GTK bindings are installed.
            QProcess probe;
            probe.start("/usr/bin/python3", {"-c", "import gi; gi.require_version('Gtk', '3.0'); from gi.repository import Gtk"});
            return probe.waitForFinished(20000) && probe.exitCode() == 0 ? QStringLiteral("/usr/bin/python3") : QString();
        }
        case FieldKind::xterm:
        case FieldKind::shell: return QStandardPaths::findExecutable("xterm");
        }
        return {};
    }
    bool start()
    {
        const QString program = programOf(m_kind);
        switch (m_kind) {
        case FieldKind::tk:
            m_process.start(program, {});
            if (!m_process.waitForStarted())
                return false;
            m_process.write("entry .e -textvariable typed -width 40\n"
                            "pack .e\n"
                            "trace add variable typed write {apply {args {puts \"text:$::typed\"; flush stdout}}}\n"
                            "bind .e <FocusIn> {puts ready; flush stdout}\n"
                            "wm title . quillmere-field\n"
                            "tkwait visibility .e\n");
            if (m_focus == FieldFocus::direct)
                m_process.write("focus -force .e\n");
            else
                m_process.write("focus .e\n");
            break;
        case FieldKind::qt:
            m_process.start(program, {"--title", "quillmere-field"});
            break;
        case FieldKind::gtk:
            m_process.start(program, {"-c", R"(
import gi
gi.require_version('Gtk', '3.0')
from gi.repository import Gtk, GLib
window = Gtk.Window(title='gtk field')
entry = Gtk.Entry()
window.add(entry)
entry.connect('changed', lambda e: print('text:' + e.get_text(), flush=True))
window.show_all()
def ready():
    if window.is_active() and entry.has_focus():
        print('window:%d' % window.get_window().get_xid(), flush=True)
        print('ready', flush=True)
        return False
    window.present()
    return True
GLib.timeout_add(20, ready)
Gtk.main()
)"});
            break;
        case FieldKind::xterm:
            m_process.start(program, {"-title", "quillmere-field", "-e", "sh", "-c",
                                      QStringLiteral("stty -icanon -echo; echo > '%1'; exec cat > '%2'")
                                          .arg(m_dir.filePath("ready"), m_dir.filePath("typed"))});
            break;
        case FieldKind::shell:
            // A plain /bin/sh at its prompt, in the field's folder.
            m_process.setWorkingDirectory(m_dir.path());
            m_process.start(program, {"-title", "quillmere-field", "-e", "/bin/sh", "-c",
                                      QStringLiteral("echo > ready; exec /bin/sh -i")});
            break;
        }
        if (!m_process.waitForStarted())
            return false;
        if (m_kind == FieldKind::xterm || m_kind == FieldKind::shell)
            return focusByName() && waitUntil([&] { return QFile::exists(m_dir.filePath("ready")); }, startLimit);
        // A window manager need not grant a new window's own request for the focus: the user
        // then activates it, as a click on it does.
        if ((m_kind == FieldKind::tk || m_kind == FieldKind::qt) && m_focus == FieldFocus::activated && !focusByName())
            return false;
        return waitUntil([this] { return m_lines.contains("ready"); }, startLimit);
    }
    QString content() const
    {
        if (m_kind == FieldKind::xterm) {
            QFile file(m_dir.filePath("typed"));
            return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
        }
        const QStringList texts = m_lines.filter(QRegularExpression("^text:"));
        return texts.isEmpty() ? QString() : texts.last().mid(5);
    }
    bool waitContent(const QString &text)
    {
        return waitUntil([&] { return content() == text; });
    }
    // A line for the field's input: Tk's interpreter runs it, the Qt field knows "menu".
    void command(const QByteArray &line) { m_process.write(line + "\n"); }
    qint64 pid() const { return m_process.processId(); }
    // The field's folder (the shell's working directory).
    QString folder() const { return m_dir.path(); }
    const QStringList &lines() const { return m_lines; }
private:
    // The window titled quillmere-field, focused directly or activated through the window manager.
    bool focusByName()
    {
        QString id;
        const bool visible = waitUntil([&] {
            QString found;
            if (!m_server.run("xdotool", {"search", "--onlyvisible", "--name", "^quillmere-field$"}, &found))
                return false;
            id = found.split('\n', Qt::SkipEmptyParts).value(0).trimmed();
            return !id.isEmpty();
        }, startLimit);
        if (!visible)
            return false;
        const QString how = m_focus == FieldFocus::direct ? QStringLiteral("windowfocus") : QStringLiteral("windowactivate");
        const bool focused = waitUntil([&] {
            QString active;
            return m_server.run("xdotool", {how, "--sync", id}) && m_server.run("xdotool", {"getwindowfocus"}, &active)
                   && active.trimmed() == id;
        }, startLimit);
        return focused;
    }

    const OwnServer &m_server;
    FieldKind m_kind;
    FieldFocus m_focus;
    QTemporaryDir m_dir;
    QProcess m_process;
    QStringList m_lines;
};

// What a case needs that is not installed; empty when nothing.
QString missingFor(FieldKind kind, bool windowManager)
{
    if (TextField::programOf(kind).isEmpty())
        return QStringLiteral("the toolkit of this case is not installed");
    if (windowManager && QStandardPaths::findExecutable("openbox").isEmpty())
        return QStringLiteral("openbox is not installed");
    return {};
}

bool startWithWindowManager(OwnServer &server, bool windowManager)
{
    return server.start() && (!windowManager || server.startWindowManager());
}

// A field of the given kind on an X server of its own (with openbox where asked), focused as
// a user focuses it there, and that server's clipboard holding the text as the paster leaves it.
struct ServerField {
    ServerField(FieldKind kind, bool windowManager, int serverBase = 1100)
        : server(serverBase + int(QCoreApplication::applicationPid() % 400)), windowManager(windowManager),
          field(server, kind, windowManager ? FieldFocus::activated : FieldFocus::direct)
    {
    }
    // The server, a layout when one is given, the field and the clipboard; false when one fails.
    bool start(const QByteArray &text, const QString &layout = {})
    {
        if (!startWithWindowManager(server, windowManager)
            || (!layout.isEmpty() && !server.run("setxkbmap", {"-layout", layout})) || !field.start())
            return false;
        clipboard = std::make_unique<SelectionOwner>(server.display(), "CLIPBOARD",
                                                     std::vector<std::pair<QByteArray, QByteArray>>{{"UTF8_STRING", text},
                                                                                                    {"STRING", text}});
        return clipboard->owns();
    }
    OwnServer server;
    bool windowManager;
    TextField field;
    std::unique_ptr<SelectionOwner> clipboard;
};

class PasteTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(PasteTargetTest, TakesThePasteAndThenTheUsersOwnTyping)
{
    REQUIRE_DISPLAY();
    const TargetCase &c = GetParam();
    if (const QString missing = missingFor(c.kind, c.windowManager); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    OwnServer server(1100 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(startWithWindowManager(server, c.windowManager));
    TextField field(server, c.kind, c.focus);
    ASSERT_TRUE(field.start());

    // The dictated text on both selections, as the paster leaves it for the keystroke.
    const QByteArray text = "pasted words";
    SelectionOwner clipboard(server.display(), "CLIPBOARD", {{"UTF8_STRING", text}, {"STRING", text}});
    SelectionOwner primary(server.display(), "PRIMARY", {{"UTF8_STRING", text}, {"STRING", text}});
    ASSERT_TRUE(clipboard.owns());
    ASSERT_TRUE(primary.owns());

    X11Keystrokes keys(server.display());
    const PasteDestination destination = keys.focusedDestination();
    EXPECT_EQ(destination.shortcut, c.kind == FieldKind::xterm ? PasteShortcut::shiftInsert : PasteShortcut::controlV);
    ASSERT_TRUE(keys.postPasteInto(destination));
    EXPECT_TRUE(field.waitContent("pasted words")) << field.content().toStdString();

    ASSERT_TRUE(server.run("xdotool", {"type", "--delay", "20", " and typed"}));
    EXPECT_TRUE(field.waitContent("pasted words and typed")) << field.content().toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Windows, PasteTargetTest,
    ::testing::Values(TargetCase{"TkFocusedDirectly", FieldKind::tk, false, FieldFocus::direct},
                      TargetCase{"TkFocusedDirectlyUnderAWindowManager", FieldKind::tk, true, FieldFocus::direct},
                      TargetCase{"TkActivatedByTheWindowManager", FieldKind::tk, true, FieldFocus::activated},
                      TargetCase{"Qt", FieldKind::qt, false, FieldFocus::direct},
                      TargetCase{"QtUnderAWindowManager", FieldKind::qt, true, FieldFocus::activated},
                      TargetCase{"Gtk", FieldKind::gtk, false, FieldFocus::direct},
                      TargetCase{"GtkUnderAWindowManager", FieldKind::gtk, true, FieldFocus::activated},
                      TargetCase{"Xterm", FieldKind::xterm, false, FieldFocus::direct},
                      TargetCase{"XtermUnderAWindowManager", FieldKind::xterm, true, FieldFocus::activated}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

// The whole road on the suite's own X server: hold Right Alt, let go, and the text arrives in
// the Tk, Qt or xterm field, which then takes the user's own typing.
class DictationTargetTest : public ::testing::TestWithParam<TargetCase> {};

TEST_P(DictationTargetTest, HoldingRightAltPastesIntoTheFieldThatThenTakesTyping)
{
    REQUIRE_DISPLAY();
    const TargetCase &c = GetParam();
    if (TextField::programOf(c.kind).isEmpty())
        GTEST_SKIP() << "the toolkit of this case is not installed";
    // The suite's server, not started here (the clipboard of this process is on it).
    const OwnServer suite(qEnvironmentVariable("QUILLMERE_TEST_DISPLAY").mid(1).toInt());
    TextField field(suite, c.kind, c.focus);
    ASSERT_TRUE(field.start());

    QTemporaryDir dir;
    SettingsFeature settings(UserDefaults::atFile(dir.filePath("defaults.ini")));
    settings.setHotkeyKeyCode(61);
    ServiceScript script;
    RecordingState state;
    RecordingCoordinator coordinator(state, std::make_unique<FakeCapture>(),
                                     std::make_unique<AccessibilityPaster>(std::make_unique<X11Clipboard>(),
                                                                           std::make_unique<X11Keystrokes>(suite.display())),
                                     std::make_unique<FakeServices>(script));
    FakeFeedback feedback;
    HotkeyManager manager(coordinator, settings, &feedback, std::make_unique<X11KeyWatcher>(suite.display()));
    ::testing::internal::CaptureStdout();
    manager.registerHotkey();
    X11Keystrokes user(suite.display());
    ASSERT_TRUE(user.postKey(108, true));
    const bool recording = waitUntil([&] { return state.phase().kind() == RecordingPhase::Kind::recording; });
    ASSERT_TRUE(user.postKey(108, false));
    const bool arrived = field.waitContent("hello world");
    const bool done = waitUntil([&] { return state.lastResult() && !manager.isProcessingMark(); });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(recording);
    EXPECT_TRUE(arrived) << field.content().toStdString() << "\n" << out;
    EXPECT_TRUE(done);

    ASSERT_TRUE(suite.run("xdotool", {"type", "--delay", "20", " and typed"}));
    EXPECT_TRUE(field.waitContent("hello world and typed")) << field.content().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Windows, DictationTargetTest,
                         ::testing::Values(TargetCase{"Tk", FieldKind::tk, false, FieldFocus::direct},
                                           TargetCase{"Qt", FieldKind::qt, false, FieldFocus::direct},
                                           TargetCase{"Xterm", FieldKind::xterm, false, FieldFocus::direct}),
                         [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });

// A focused window that counts the focus events it gets.
struct FocusedWindow {
    explicit FocusedWindow(const QString &name)
    {
        display = XOpenDisplay(name.toLocal8Bit().constData());
        if (!display)
            return;
        window = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 100, 100, 0, 0, 0);
        XSelectInput(display, window, StructureNotifyMask | FocusChangeMask);
        XMapWindow(display, window);
        XEvent event;
        XWindowEvent(display, window, StructureNotifyMask, &event);
        while (event.type != MapNotify)
            XWindowEvent(display, window, StructureNotifyMask, &event);
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
        focusEvents();  // its own FocusIn
    }
    ~FocusedWindow()
    {
        if (display)
            XCloseDisplay(display);
    }
    // The focus events that came since the last call (every request of other clients that
    // the server has handled by now has had its events queued before this round trip).
    int focusEvents()
    {
        XSync(display, False);
        int count = 0;
        XEvent event;
        while (XCheckWindowEvent(display, window, FocusChangeMask, &event))
            ++count;
        return count;
    }
    Display *display = nullptr;
    Window window = 0;
};

// A keyboard grab moves the focus for as long as it lasts: finding out whether another client
// holds one must not grab, or every paste would send the focused window a FocusOut and a
// FocusIn of the grab modes, which some toolkits never recover from.
TEST(X11KeystrokesTest, LookingForAnotherClientsGrabMovesNoFocus)
{
    REQUIRE_DISPLAY();
    OwnServer server(1100 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(server.start());
    FocusedWindow focused(server.display());
    ASSERT_NE(focused.display, nullptr);
    X11Keystrokes keys(server.display());
    const PasteDestination destination = keys.focusedDestination();
    ASSERT_EQ(destination.window, focused.window);

    ASSERT_TRUE(keys.postPasteInto(destination));
    EXPECT_EQ(focused.focusEvents(), 0);

    // Grabs of either kind, core and XInput 2 (as GTK takes them), are still found.
    Display *grabber = XOpenDisplay(server.display().toLocal8Bit().constData());
    ASSERT_NE(grabber, nullptr);
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(XGrabKeyboard(grabber, DefaultRootWindow(grabber), False, GrabModeAsync, GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber, False);
    EXPECT_FALSE(keys.postPasteInto(destination)) << "a core grab";
    XUngrabKeyboard(grabber, CurrentTime);
    XSync(grabber, False);

    int deviceId = -1;
    int count = 0;
    XIDeviceInfo *devices = XIQueryDevice(grabber, XIAllMasterDevices, &count);
    for (int i = 0; i < count; ++i)
        if (devices[i].use == XIMasterKeyboard)
            deviceId = devices[i].deviceid;
    XIFreeDeviceInfo(devices);
    ASSERT_GE(deviceId, 0);
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_KeyPress);
    XIEventMask mask{deviceId, int(sizeof bits), bits};
    ASSERT_EQ(XIGrabDevice(grabber, deviceId, DefaultRootWindow(grabber), CurrentTime, None, XIGrabModeAsync,
                           XIGrabModeAsync, False, &mask), Success);
    XSync(grabber, False);
    EXPECT_FALSE(keys.postPasteInto(destination)) << "an XInput 2 grab";
    XIUngrabDevice(grabber, deviceId, CurrentTime);
    XSync(grabber, False);
    const std::string out = ::testing::internal::GetCapturedStdout();
    XCloseDisplay(grabber);
    EXPECT_EQ(out.find("[AX] Another window holds the keyboard"), 0u) << out;

    focused.focusEvents();  // those of the grabs themselves
    ASSERT_TRUE(keys.postPasteInto(destination));
    EXPECT_EQ(focused.focusEvents(), 0);
}

// Windows of one client on the test's own server: the keys they get are counted.
struct ClientWindows {
    explicit ClientWindows(const QString &name) { display = XOpenDisplay(name.toLocal8Bit().constData()); }
    ~ClientWindows()
    {
        if (display)
            XCloseDisplay(display);
    }
    // A mapped top level; a popup is override-redirect and typed as the given menu kind.
    Window create(const char *menuType = nullptr)
    {
        XSetWindowAttributes attributes{};
        attributes.override_redirect = menuType ? True : False;
        const Window window = XCreateWindow(display, DefaultRootWindow(display), 10, 10, 100, 100, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        if (menuType) {
            const Atom type = XInternAtom(display, menuType, False);
            XChangeProperty(display, window, XInternAtom(display, "_NET_WM_WINDOW_TYPE", False), XA_ATOM, 32,
                            PropModeReplace, reinterpret_cast<const unsigned char *>(&type), 1);
        }
        XSelectInput(display, window, StructureNotifyMask | KeyPressMask);
        XMapWindow(display, window);
        XEvent event;
        do
            XWindowEvent(display, window, StructureNotifyMask, &event);
        while (event.type != MapNotify);
        return window;
    }
    void focus(Window window)
    {
        XSetInputFocus(display, window, RevertToParent, CurrentTime);
        XSync(display, False);
    }
    int keysReceived()
    {
        XSync(display, False);
        int count = 0;
        XEvent event;
        while (XCheckMaskEvent(display, KeyPressMask, &event))
            ++count;
        return count;
    }
    Display *display = nullptr;
};

// A menu that holds no grab takes the keys through the focus: where the keys would reach one,
// or where the focus left the window of the key's release, nothing is typed.
TEST(X11KeystrokesTest, NoKeysIntoAMenuOrWhereTheFocusMovedAfterTheRelease)
{
    REQUIRE_DISPLAY();
    OwnServer server(1100 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(server.start());
    ClientWindows client(server.display());
    ASSERT_NE(client.display, nullptr);
    X11Keystrokes keys(server.display());
    const std::string menuLine = "[AX] A menu is open where the keys would go: nothing is typed, the text stays on the "
                                 "clipboard\n";

    // The focus on an override-redirect popup of its own.
    const Window field = client.create();
    const Window popup = client.create("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    client.focus(popup);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.postPasteInto(keys.focusedDestination()));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), menuLine);

    // The field focused, its client's drop-down menu open over it.
    client.focus(field);
    const PasteDestination atRelease = keys.focusedDestination();
    ASSERT_EQ(atRelease.window, field);
    const Window dropDown = client.create("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU");
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.postPasteInto(atRelease));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), menuLine);
    EXPECT_EQ(client.keysReceived(), 0);

    // Both menus closed: the field takes the keys.
    XUnmapWindow(client.display, popup);
    XUnmapWindow(client.display, dropDown);
    XSync(client.display, False);
    ASSERT_TRUE(keys.postPasteInto(atRelease));
    EXPECT_EQ(client.keysReceived(), 2) << "the presses of Ctrl and V";

    // The focus moved on to another window after the release: it gets nothing, and the focus
    // stays where it is.
    const Window other = client.create();
    client.focus(other);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.postPasteInto(atRelease));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[AX] The focus moved to another window after the key's release: nothing is typed, the text stays "
              "on the clipboard\n");
    EXPECT_EQ(client.keysReceived(), 0);
    Window focus = None;
    int revert = 0;
    XGetInputFocus(client.display, &focus, &revert);
    EXPECT_EQ(focus, other);

    // The window of the release went away.
    XDestroyWindow(client.display, field);
    XSync(client.display, False);
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(keys.postPasteInto(atRelease));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[AX] The window focused at the key's release is gone: nothing is typed, the text stays on the "
              "clipboard\n");
}

// A menu that holds no grab, with and without a window manager (whose frames are windows of
// its own around the application's): the focused application's menu gets nothing and the text
// stays on the clipboard; another application's menu over the field takes no keys, so the
// field gets the text.
struct MenuCase {
    const char *name;
    bool windowManager;
    bool menuOfTheField;  // else another client's
};

class MenuWithoutAGrabTest : public ::testing::TestWithParam<MenuCase> {};

TEST_P(MenuWithoutAGrabTest, TakesNothingWhenItIsTheFocusedApplications)
{
    REQUIRE_DISPLAY();
    const MenuCase &c = GetParam();
    if (const QString missing = missingFor(FieldKind::tk, c.windowManager); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    ServerField setup(FieldKind::tk, c.windowManager);
    const QByteArray text = "pasted words";
    ASSERT_TRUE(setup.start(text));
    const OwnServer &server = setup.server;
    TextField &field = setup.field;

    auto keys = std::make_unique<X11Keystrokes>(server.display());
    X11Keystrokes *probe = keys.get();
    auto fake = std::make_unique<FakeClipboard>();
    FakeClipboard *seen = fake.get();
    AccessibilityPaster paster(std::move(fake), std::move(keys));
    // The field reads the server's clipboard, which the fake does not see: the text arriving
    // there is the read.
    QTimer read;
    QObject::connect(&read, &QTimer::timeout, [&] {
        if (field.content() == "pasted words")
            seen->fetch();
    });
    read.start(10);
    paster.notePress();
    paster.holdTarget();

    ClientWindows other(server.display());
    if (c.menuOfTheField) {
        field.command("menu .m -tearoff 0; .m add command -label Item; .m post 20 20; tkwait visibility .m; "
                  "puts posted; flush stdout");
        ASSERT_TRUE(waitUntil([&] { return field.lines().contains("posted"); }, 20s));
    } else {
        ASSERT_NE(other.display, nullptr);
        other.create("_NET_WM_WINDOW_TYPE_POPUP_MENU");
    }

    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(paster.paste(QString::fromUtf8(text)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (!c.menuOfTheField) {
        EXPECT_TRUE(pasted) << out;
        EXPECT_TRUE(field.waitContent("pasted words")) << field.content().toStdString();
        return;
    }
    EXPECT_FALSE(pasted);
    EXPECT_NE(out.find("[AX] A menu is open where the keys would go: nothing is typed, the text stays on the clipboard\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(paster.failureMessage(),
              "The text could not be pasted (a menu is open where the text would go): it is on the clipboard");
    // The menu closed, the user's own typing is all the field has.
    field.command(".m unpost");
    ASSERT_TRUE(waitUntil([&] { return !probe->keyboardView().clientMenuOpen; }, 20s));
    ASSERT_TRUE(server.run("xdotool", {"type", "--delay", "20", "typed"}));
    EXPECT_TRUE(field.waitContent("typed")) << field.content().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Menus, MenuWithoutAGrabTest,
                         ::testing::Values(MenuCase{"OfTheField", false, true},
                                           MenuCase{"OfTheFieldUnderAWindowManager", true, true},
                                           MenuCase{"OfAnotherClient", false, false},
                                           MenuCase{"OfAnotherClientUnderAWindowManager", true, false}),
                         [](const ::testing::TestParamInfo<MenuCase> &info) { return std::string(info.param.name); });

// The dictation road on a display as the application runs it, with the real key watch and
// keystrokes, a fake capture and services that hear "hello world": Right Alt held and let go
// by XTest.
class DictationRoad {
public:
    DictationRoad(const QString &display, std::unique_ptr<Clipboard> clipboard)
        : m_settings(UserDefaults::atFile(m_dir.filePath("defaults.ini"))),
          m_coordinator(m_state, std::make_unique<FakeCapture>(),
                        std::make_unique<AccessibilityPaster>(std::move(clipboard), std::make_unique<X11Keystrokes>(display)),
                        std::make_unique<FakeServices>(m_script)),
          m_user(display)
    {
        m_settings.setHotkeyKeyCode(61);
        m_manager = std::make_unique<HotkeyManager>(m_coordinator, m_settings, &feedback,
                                                    std::make_unique<X11KeyWatcher>(display));
        ::testing::internal::CaptureStdout();
        m_manager->registerHotkey();
        ::testing::internal::GetCapturedStdout();
    }
    // One dictation, with whileHeld done between the press and the release; its log.
    std::string dictate(const std::function<bool()> &whileHeld = {})
    {
        ::testing::internal::CaptureStdout();
        const bool pressed = m_user.postKey(108, true)
                             && waitUntil([&] { return m_state.phase().kind() == RecordingPhase::Kind::recording; });
        const bool held = pressed && (!whileHeld || whileHeld());
        const bool released = held && m_user.postKey(108, false);
        const bool ended = released && waitUntil([&] {
            return m_state.phase().kind() == RecordingPhase::Kind::ready && !m_manager->isProcessingMark();
        }, 30s);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_TRUE(ended) << out;
        return out;
    }

    FakeFeedback feedback;

private:
    QTemporaryDir m_dir;
    SettingsFeature m_settings;
    ServiceScript m_script;
    RecordingState m_state;
    RecordingCoordinator m_coordinator;
    std::unique_ptr<HotkeyManager> m_manager;
    X11Keystrokes m_user;
};

// A window of this process with a text field, as the Settings window is, and the road on the
// suite's server (the clipboard of this process is there).
class OwnWindowRoad : public DictationRoad {
public:
    OwnWindowRoad()
        : DictationRoad(qEnvironmentVariable("QUILLMERE_TEST_DISPLAY"), std::make_unique<X11Clipboard>())
    {
        edit.setWindowTitle("quillmere-own-field");
        edit.show();
        edit.activateWindow();
    }
    bool focused()
    {
        return waitUntil([&] { return edit.isActiveWindow() && edit.hasFocus(); }, startLimit);
    }

    QLineEdit edit;
};

// A menu of this application open when the key goes down, which the press itself closes: the
// window under it has the focus again at the release, but the text does not go there.
TEST(OwnMenuTest, AMenuClosedByTheKeysPressTakesNoPasteIntoTheWindowUnderIt)
{
    REQUIRE_DISPLAY();
    OwnWindowRoad road;
    ASSERT_TRUE(road.focused());
    // The road works into the window when no menu is open, and the window's read of the text,
    // made in this process without a request through the server, confirms the paste.
    const std::string first = road.dictate();
    ASSERT_TRUE(waitUntil([&] { return road.edit.text() == "hello world"; }, 20s)) << road.edit.text().toStdString();
    EXPECT_NE(first.find("[AX] SUCCESS via"), std::string::npos) << first;
    road.edit.clear();

    QMenu menu(&road.edit);
    menu.addAction("Add");
    // Closed by any key, the press of Right Alt among them.
    struct CloseOnKey : QObject {
        bool eventFilter(QObject *watched, QEvent *event) override
        {
            // (Xlib's macros hide the event type's name here.)
            if (dynamic_cast<QKeyEvent *>(event))
                static_cast<QMenu *>(watched)->close();
            return false;
        }
    } closeOnKey;
    menu.installEventFilter(&closeOnKey);
    menu.popup(road.edit.mapToGlobal(QPoint(5, 5)));
    ASSERT_TRUE(waitUntil([&] { return menu.isVisible(); }, 20s));
    const std::string out = road.dictate();
    EXPECT_FALSE(menu.isVisible());
    ASSERT_TRUE(road.focused());
    EXPECT_NE(out.find("[AX] A menu was open where the keys went when the key went down: nothing is typed, the "
                       "text stays on the clipboard\n"),
              std::string::npos)
        << out;
    ASSERT_FALSE(road.feedback.notices.isEmpty());
    EXPECT_EQ(road.feedback.notices.last(),
              "The text could not be pasted (a menu was open when the key went down): it is on the clipboard");
    EXPECT_EQ(QGuiApplication::clipboard()->text(), "hello world");
    EXPECT_EQ(road.edit.text(), "");
}

// Another application's context menu open over its field when the key goes down: a QMenu,
// which grabs the keyboard, so that the press goes to the menu and closes it. The field then
// has the keys again at the release, but the text was not meant for it, as with the menus
// that hold no grab. A desktop's key binding that grabs the keyboard for the press alone is
// no menu: the text arrives.
enum class AtPress { qtMenu, keyBindingGrab };

struct PressCase {
    const char *name;
    bool windowManager;
    AtPress atPress;
};

class AtThePressTest : public ::testing::TestWithParam<PressCase> {};

TEST_P(AtThePressTest, AMenuOfTheFieldsApplicationTakesNothingAKeyBindingDoesNotStopThePaste)
{
    REQUIRE_DISPLAY();
    const PressCase &c = GetParam();
    if (const QString missing = missingFor(FieldKind::qt, c.windowManager); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    ServerField setup(FieldKind::qt, c.windowManager);
    ASSERT_TRUE(setup.start("hello world"));  // what the field reads at the paste
    const OwnServer &server = setup.server;
    TextField &field = setup.field;
    DictationRoad road(server.display(), std::make_unique<FakeClipboard>());
    X11Keystrokes probe(server.display());

    Display *desktop = XOpenDisplay(server.display().toLocal8Bit().constData());
    ASSERT_NE(desktop, nullptr);
    std::function<bool()> whileHeld;
    if (c.atPress == AtPress::qtMenu) {
        field.command("menu");
        ASSERT_TRUE(waitUntil([&] { return field.lines().contains("menu:shown") && probe.keyboardHeld(); }, 20s));
        whileHeld = [&] { return waitUntil([&] { return field.lines().contains("menu:hidden"); }); };
    } else {
        XGrabKey(desktop, 108, AnyModifier, DefaultRootWindow(desktop), False, GrabModeAsync, GrabModeAsync);
        XSync(desktop, False);
    }
    const std::string out = road.dictate(whileHeld);
    XCloseDisplay(desktop);

    if (c.atPress == AtPress::keyBindingGrab) {
        EXPECT_TRUE(field.waitContent("hello world")) << field.content().toStdString() << "\n" << out;
        return;
    }
    EXPECT_NE(out.find("[AX] A menu was open where the keys went when the key went down: nothing is typed, the "
                       "text stays on the clipboard\n"),
              std::string::npos)
        << out;
    ASSERT_FALSE(road.feedback.notices.isEmpty()) << out;
    EXPECT_EQ(road.feedback.notices.last(),
              "The text could not be pasted (a menu was open when the key went down): it is on the clipboard");
    // The user's own typing is all the field gets.
    ASSERT_TRUE(server.run("xdotool", {"type", "--delay", "20", "typed"}));
    EXPECT_TRUE(field.waitContent("typed")) << field.content().toStdString();
}

INSTANTIATE_TEST_SUITE_P(Press, AtThePressTest,
                         ::testing::Values(PressCase{"QtMenu", false, AtPress::qtMenu},
                                           PressCase{"QtMenuUnderAWindowManager", true, AtPress::qtMenu},
                                           PressCase{"KeyBindingGrab", false, AtPress::keyBindingGrab},
                                           PressCase{"KeyBindingGrabUnderAWindowManager", true,
                                                     AtPress::keyBindingGrab}),
                         [](const ::testing::TestParamInfo<PressCase> &info) { return std::string(info.param.name); });

// A field of the given kind on the suite's server (this process's clipboard is there, not
// started here) and a paster with the real clipboard and keys.
struct SuiteField {
    explicit SuiteField(FieldKind kind)
        : suite(qEnvironmentVariable("QUILLMERE_TEST_DISPLAY").mid(1).toInt()), field(suite, kind, FieldFocus::direct)
    {
        auto made = std::make_unique<X11Clipboard>();
        clipboard = made.get();
        paster = std::make_unique<AccessibilityPaster>(std::move(made), std::make_unique<X11Keystrokes>(suite.display()));
    }
    const OwnServer suite;
    TextField field;
    X11Clipboard *clipboard = nullptr;
    std::unique_ptr<AccessibilityPaster> paster;
};

// A clipboard owner that, asked for its content while the paster saves it, hands the
// clipboard to another window (a clipboard manager taking over, a sync agent): claimed once
// more, the paste goes in. One that takes it back whenever it loses it gets nothing of its own
// typed: no success, the dictation in the message.
class ClipboardTakerTest : public ::testing::TestWithParam<SelectionOwner::Habit> {};

TEST_P(ClipboardTakerTest, NoDictationIsLostAndNothingElseIsTyped)
{
    REQUIRE_DISPLAY();
    if (TextField::programOf(FieldKind::tk).isEmpty())
        GTEST_SKIP() << "wish is not installed";
    SuiteField road(FieldKind::tk);
    TextField &field = road.field;
    ASSERT_TRUE(field.start());
    SelectionOwner owner(road.suite.display(), "CLIPBOARD", {{"UTF8_STRING", "the owner's words"}}, GetParam());
    ASSERT_TRUE(owner.owns());

    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(road.paster->paste("dictated words"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    if (GetParam() == SelectionOwner::Habit::handsOnWhenAsked) {
        EXPECT_TRUE(pasted) << out;
        EXPECT_TRUE(field.waitContent("dictated words")) << field.content().toStdString() << "\n" << out;
        EXPECT_NE(out.find("[AX] SUCCESS via clipboard + Ctrl+V\n"), std::string::npos) << out;
        return;
    }
    EXPECT_FALSE(pasted);
    EXPECT_EQ(out.find("SUCCESS"), std::string::npos) << out;
    EXPECT_EQ(road.paster->failureMessage(),
              "The text could not be pasted (another program took the clipboard): dictated words");
    EXPECT_NE(out.find("[AX] Another program took the clipboard: nothing is typed. The text: dictated words\n"),
              std::string::npos)
        << out;
    ASSERT_TRUE(road.suite.run("xdotool", {"type", "--delay", "20", "typed"}));
    EXPECT_TRUE(field.waitContent("typed")) << field.content().toStdString();
    EXPECT_FALSE(field.lines().join('\n').contains("the owner's words")) << field.lines().join('\n').toStdString();
}

INSTANTIATE_TEST_SUITE_P(Owners, ClipboardTakerTest,
                         ::testing::Values(SelectionOwner::Habit::handsOnWhenAsked,
                                           SelectionOwner::Habit::retakesWhenLost),
                         [](const ::testing::TestParamInfo<SelectionOwner::Habit> &info) {
                             return std::string(info.param == SelectionOwner::Habit::handsOnWhenAsked ? "HandsOnWhenAsked"
                                                                                                      : "RetakesWhenLost");
                         });

// A window that is busy (stopped) when the paste keystroke arrives reads the clipboard when it
// wakes: within the bound it gets the dictation and the paste counts; past it the user's
// clipboard is back, but the window's request, stamped with the keystroke's time, still gets
// the dictation (from this process, or from the keeper that serves the user's clipboard), and
// the paste counts as not confirmed. Never the user's previous clipboard.
struct LateCase {
    const char *name;
    FieldKind kind;
    bool windowManager;
    std::chrono::milliseconds busy;
    bool keeper;  // a keeper serves the restored clipboard when the window wakes
};

class LateReaderTest : public ::testing::TestWithParam<LateCase> {};

TEST_P(LateReaderTest, GetsTheDictationNeverTheOldClipboard)
{
    REQUIRE_DISPLAY();
    const LateCase &c = GetParam();
    if (const QString missing = missingFor(c.kind, c.windowManager); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    OwnServer suite(qEnvironmentVariable("QUILLMERE_TEST_DISPLAY").mid(1).toInt());
    if (c.windowManager) {
        ASSERT_TRUE(suite.startWindowManager());
    }
    if (c.keeper)
        x11::setSelectionKeeperProgram(QStringLiteral(QUILLMERE_BINARY));
    const auto endKeepers = qScopeGuard([] {
        x11::setSelectionKeeperProgram({});
        for (qint64 pid : x11::startedSelectionKeepers())
            ::kill(pid_t(pid), SIGTERM);
    });
    TextField field(suite, c.kind, c.windowManager ? FieldFocus::activated : FieldFocus::direct);
    ASSERT_TRUE(field.start());
    AccessibilityPaster paster(std::make_unique<X11Clipboard>(), std::make_unique<X11Keystrokes>(suite.display()));
    const QByteArray old = "a password I copied";
    SelectionOwner owner(suite.display(), "CLIPBOARD", {{"UTF8_STRING", old}, {"STRING", old}});
    ASSERT_TRUE(owner.owns());

    const pid_t pid = pid_t(field.pid());
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);
    const auto wake = qScopeGuard([pid] { ::kill(pid, SIGCONT); });
    QTimer::singleShot(c.busy, [pid] { ::kill(pid, SIGCONT); });
    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(paster.paste("dictated words"), 60s);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(field.waitContent("dictated words")) << field.content().toStdString() << "\n" << out;
    EXPECT_FALSE(field.lines().join('\n').contains(QString::fromLatin1(old))) << field.lines().join('\n').toStdString();
    const bool inBound = c.busy < AccessibilityPaster::maximumRestoreDelay;
    EXPECT_EQ(pasted, inBound) << out;
    if (inBound) {
        EXPECT_NE(out.find("[AX] SUCCESS via clipboard + Ctrl+V\n"), std::string::npos) << out;
    } else {
        EXPECT_NE(out.find("[AX] NOT CONFIRMED: the window did not read the text within 8 s"), std::string::npos) << out;
        EXPECT_EQ(paster.failureMessage(),
                  "The paste was not confirmed (the window did not take the text within 8 seconds): dictated words");
    }
    // The user's clipboard is back for everyone else.
    EXPECT_TRUE(waitUntil([&] { return QGuiApplication::clipboard()->text() == QString::fromLatin1(old); }));
}

INSTANTIATE_TEST_SUITE_P(
    Busy, LateReaderTest,
    ::testing::Values(LateCase{"TkHalfASecond", FieldKind::tk, false, 500ms, false},
                      LateCase{"TkTwoSeconds", FieldKind::tk, false, 2s, false},
                      LateCase{"TkFiveSeconds", FieldKind::tk, false, 5s, false},
                      LateCase{"QtHalfASecond", FieldKind::qt, false, 500ms, false},
                      LateCase{"QtTwoSeconds", FieldKind::qt, false, 2s, false},
                      LateCase{"QtFiveSeconds", FieldKind::qt, false, 5s, false},
                      LateCase{"TkFiveSecondsUnderAWindowManager", FieldKind::tk, true, 5s, false},
                      LateCase{"QtTwoSecondsUnderAWindowManager", FieldKind::qt, true, 2s, false},
                      LateCase{"QtPastTheBound", FieldKind::qt, false, 10s, false}),
    [](const ::testing::TestParamInfo<LateCase> &info) { return std::string(info.param.name); });

// A transcript with a command after a line break, pasted into xterm running /bin/sh (which
// has no bracketed paste): it sits on the command line as one line and runs nothing by itself.
TEST(TerminalTest, ATranscriptWithLineBreaksRunsNothingInAShell)
{
    REQUIRE_DISPLAY();
    if (TextField::programOf(FieldKind::shell).isEmpty())
        GTEST_SKIP() << "xterm is not installed";
    SuiteField road(FieldKind::shell);
    const OwnServer &suite = road.suite;
    ASSERT_TRUE(road.field.start());
    QSignalSpy fetched(road.clipboard, &X11Clipboard::contentFetched);

    ::testing::internal::CaptureStdout();
    const bool pasted = runTask(road.paster->paste(QString("Meeting notes\ntouch FILE\n") + QChar(0) + "\x1b[2J\x07"));
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(pasted) << out;
    ASSERT_TRUE(waitUntil([&] { return fetched.count() > 0; }, 20s)) << out;
    // What the user types next ends the line and runs a command of the test's.
    ASSERT_TRUE(suite.run("xdotool", {"key", "Return"}));
    ASSERT_TRUE(suite.run("xdotool", {"type", "--delay", "20", "touch DONE"}));
    ASSERT_TRUE(suite.run("xdotool", {"key", "Return"}));
    const QDir folder(road.field.folder());
    ASSERT_TRUE(waitUntil([&] { return folder.exists("DONE"); }, 20s));
    EXPECT_FALSE(folder.exists("FILE")) << "the pasted command ran";
}

} // namespace

namespace {

// The whole core keymap of the server, to see it come back after a paste.
std::vector<KeySym> coreKeymap(const QString &name)
{
    std::vector<KeySym> keymap;
    Display *display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!display)
        return keymap;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym *map = XGetKeyboardMapping(display, KeyCode(minCode), maxCode - minCode + 1, &perCode);
    if (map) {
        keymap.assign(map, map + (maxCode - minCode + 1) * perCode);
        XFree(map);
    }
    XCloseDisplay(display);
    return keymap;
}

// Makes the keyboard's group the active one (0 the first), as a layout switch does.
bool lockGroup(const QString &name, unsigned group)
{
    Display *display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!display)
        return false;
    XkbLockGroup(display, XkbUseCoreKbd, group);
    XSync(display, False);
    bool locked = false;
    waitUntil([&] {
        XkbStateRec state{};
        locked = XkbGetState(display, XkbUseCoreKbd, &state) == Success && state.group == group;
        return locked;
    });
    XCloseDisplay(display);
    return locked;
}

struct LayoutCase {
    const char *layout;
    unsigned group;  // the active one
};

class LayoutPasteTest : public ::testing::TestWithParam<TargetCase> {};

// Whatever layout the user types in and whichever of its groups is active (a Cyrillic one
// beside a Latin one, or layouts without any Latin letter), the paste lands, and the keymap is
// what it was once the keys have been read.
TEST_P(LayoutPasteTest, ThePasteLandsWhateverTheActiveLayout)
{
    REQUIRE_DISPLAY();
    const TargetCase &c = GetParam();
    if (TextField::programOf(c.kind).isEmpty() || QStandardPaths::findExecutable("setxkbmap").isEmpty())
        GTEST_SKIP() << "the toolkit of this case or setxkbmap is not installed";
    if (c.windowManager && QStandardPaths::findExecutable("openbox").isEmpty())
        GTEST_SKIP() << "openbox is not installed";
    OwnServer server(1500 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(server.start());
    if (c.windowManager) {
        ASSERT_TRUE(server.startWindowManager());
    }
    TextField field(server, c.kind, c.focus);
    ASSERT_TRUE(field.start());
    X11Keystrokes keys(server.display());
    const PasteDestination destination = keys.focusedDestination();

    const LayoutCase layouts[] = {{"us,ru", 1}, {"ru", 0}, {"gr", 0}, {"il", 0}, {"ara", 0}, {"us", 0}};
    QString expected;
    for (const LayoutCase &layout : layouts) {
        SCOPED_TRACE(std::string(layout.layout) + " group " + std::to_string(layout.group));
        ASSERT_TRUE(server.run("setxkbmap", {"-layout", layout.layout}));
        ASSERT_TRUE(lockGroup(server.display(), layout.group));
        const std::vector<KeySym> before = coreKeymap(server.display());
        const QByteArray text = QByteArray(layout.layout).replace(',', '-') + ' ';
        SelectionOwner clipboard(server.display(), "CLIPBOARD", {{"UTF8_STRING", text}, {"STRING", text}});
        SelectionOwner primary(server.display(), "PRIMARY", {{"UTF8_STRING", text}, {"STRING", text}});
        ASSERT_TRUE(clipboard.owns());
        ASSERT_TRUE(primary.owns());
        ASSERT_TRUE(keys.postPasteInto(destination));
        expected += QString::fromLatin1(text);
        EXPECT_TRUE(field.waitContent(expected)) << field.content().toStdString();
        keys.pasteRead();
        EXPECT_TRUE(waitUntil([&] { return coreKeymap(server.display()) == before; })) << "the keymap came back";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, LayoutPasteTest,
    ::testing::Values(TargetCase{"Tk", FieldKind::tk, false, FieldFocus::direct},
                      TargetCase{"TkUnderAWindowManager", FieldKind::tk, true, FieldFocus::activated},
                      TargetCase{"Qt", FieldKind::qt, false, FieldFocus::direct},
                      TargetCase{"QtUnderAWindowManager", FieldKind::qt, true, FieldFocus::activated},
                      TargetCase{"Gtk", FieldKind::gtk, false, FieldFocus::direct},
                      TargetCase{"GtkUnderAWindowManager", FieldKind::gtk, true, FieldFocus::activated},
                      TargetCase{"Xterm", FieldKind::xterm, false, FieldFocus::direct}),
    [](const ::testing::TestParamInfo<TargetCase> &info) { return std::string(info.param.name); });


// Maps one keycode to the given keysyms (the rest of its row empty), as xmodmap does.
bool mapKeycode(const QString &name, int keycode, const std::vector<KeySym> &syms)
{
    Display *display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!display)
        return false;
    int minCode = 0, maxCode = 0, perCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    KeySym *map = XGetKeyboardMapping(display, KeyCode(minCode), 1, &perCode);
    if (map)
        XFree(map);
    std::vector<KeySym> row(size_t(perCode), NoSymbol);
    for (size_t i = 0; i < syms.size() && i < row.size(); ++i)
        row[i] = syms[i];
    XChangeKeyboardMapping(display, keycode, perCode, row.data(), 1);
    XSync(display, False);
    XCloseDisplay(display);
    return true;
}

std::vector<KeySym> rowOf(const std::vector<KeySym> &keymap, const QString &name, int keycode)
{
    Display *display = XOpenDisplay(name.toLocal8Bit().constData());
    if (!display)
        return {};
    int minCode = 0, maxCode = 0;
    XDisplayKeycodes(display, &minCode, &maxCode);
    XCloseDisplay(display);
    const size_t perCode = keymap.size() / size_t(maxCode - minCode + 1);
    const auto begin = keymap.begin() + std::ptrdiff_t(size_t(keycode - minCode) * perCode);
    return {begin, begin + std::ptrdiff_t(perCode)};
}

// A run killed while the paste key was mapped (SIGKILL right after a paste under ru) left
// the topmost free keycode typing v. The next start puts exactly that mapping back, under
// whatever layout; the layout's own v key and a mapping the user made there stay.
struct LeftoverCase {
    const char *name;
    const char *layout;
    std::vector<KeySym> planted;  // on keycode 248, the topmost free one of these layouts
    bool putBack;
};

class LeftoverPasteKeyTest : public ::testing::TestWithParam<LeftoverCase> {};

TEST_P(LeftoverPasteKeyTest, OnlyAMappingOfTheKeysOwnPatternIsPutBackAtTheStart)
{
    REQUIRE_DISPLAY();
    const LeftoverCase &c = GetParam();
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty())
        GTEST_SKIP() << "setxkbmap is not installed";
    OwnServer server(1500 + int(QCoreApplication::applicationPid() % 400));
    ASSERT_TRUE(server.start());
    ASSERT_TRUE(server.run("setxkbmap", {"-layout", c.layout}));
    const std::vector<KeySym> layout = coreKeymap(server.display());
    ASSERT_TRUE(mapKeycode(server.display(), 248, c.planted));
    const std::vector<KeySym> planted = coreKeymap(server.display());
    ASSERT_NE(planted, layout);

    ::testing::internal::CaptureStdout();
    X11Keystrokes keys(server.display());
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::vector<KeySym> after = coreKeymap(server.display());
    if (!c.putBack) {
        EXPECT_EQ(after, planted) << out;
        EXPECT_EQ(out, "");
        return;
    }
    EXPECT_EQ(after, layout) << "only keycode 248 goes back: " << out;
    EXPECT_EQ(rowOf(after, server.display(), 248), std::vector<KeySym>(rowOf(after, server.display(), 248).size(), NoSymbol));
    EXPECT_EQ(out, "[AX] Keycode 248 was still mapped to the paste key's letter by an earlier run: put back\n");

    // And the paste takes the key again for itself, and gives it back.
    TextField field(server, FieldKind::tk, FieldFocus::direct);
    if (TextField::programOf(FieldKind::tk).isEmpty())
        return;
    ASSERT_TRUE(field.start());
    SelectionOwner clipboard(server.display(), "CLIPBOARD", {{"UTF8_STRING", "words"}, {"STRING", "words"}});
    ASSERT_TRUE(keys.postPasteInto(keys.focusedDestination()));
    EXPECT_TRUE(field.waitContent("words")) << field.content().toStdString();
    keys.pasteRead();
    EXPECT_TRUE(waitUntil([&] { return coreKeymap(server.display()) == layout; }));
}

INSTANTIATE_TEST_SUITE_P(
    Mappings, LeftoverPasteKeyTest,
    ::testing::Values(LeftoverCase{"OursUnderRu", "ru", {XK_v, XK_V, XK_v, XK_V, XK_v, XK_V, XK_v}, true},
                      LeftoverCase{"OursUnderUs", "us", {XK_v, XK_V, XK_v, XK_V, XK_v, XK_V, XK_v}, true},
                      LeftoverCase{"TheUsersHotkey", "ru", {XK_F13}, false},
                      LeftoverCase{"TheUsersOwnGroups", "ru", {XK_v, XK_V, XK_Cyrillic_ve, XK_Cyrillic_VE}, false}),
    [](const ::testing::TestParamInfo<LeftoverCase> &info) { return std::string(info.param.name); });

// A window busy when the paste's keys come (its event loop blocked) reads them late. Under a
// layout without Latin letters the key mapped for the shortcut stays mapped for it until the
// paste is read or the bound after the last keystroke has passed: what arrives is the text,
// or nothing, and a paste past the bound is said in the log.
struct BusyCase {
    const char *name;
    std::chrono::milliseconds readsAfter;  // the keys, after the keystroke
    int pastes;                            // in a row, before the window reads any
    bool windowManager;
};

class BusyTargetTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(BusyTargetTest, TheMappedPasteKeyWaitsForTheWindowUpToTheBound)
{
    REQUIRE_DISPLAY();
    const BusyCase &c = GetParam();
    if (const QString missing = missingFor(FieldKind::tk, c.windowManager); !missing.isEmpty())
        GTEST_SKIP() << missing.toStdString();
    if (QStandardPaths::findExecutable("setxkbmap").isEmpty())
        GTEST_SKIP() << "setxkbmap is not installed";
    ServerField setup(FieldKind::tk, c.windowManager, 1500);
    const QByteArray text = "busy words ";
    ASSERT_TRUE(setup.start(text, "ru"));
    const OwnServer &server = setup.server;
    TextField &field = setup.field;
    const std::vector<KeySym> keymap = coreKeymap(server.display());
    X11Keystrokes keys(server.display());
    const PasteDestination destination = keys.focusedDestination();

    // Blocked from now until a little past the time after the keystroke (which follows within
    // a turn of this loop), then it takes its events at once.
    const bool pastBound = c.readsAfter > X11Keystrokes::pasteKeyBound;
    field.command(QByteArray("puts busy; flush stdout; after ") + QByteArray::number(qint64(c.readsAfter.count()) + 400)
                  + "; update; puts awake; flush stdout");
    ASSERT_TRUE(waitUntil([&] { return field.lines().contains("busy"); }, 20s));
    ::testing::internal::CaptureStdout();
    bool posted = true;
    for (int i = 0; i < c.pastes; ++i)
        posted = keys.postPasteInto(destination) && posted;
    const bool awake = waitUntil([&] { return field.lines().contains("awake"); }, c.readsAfter + 20s);
    QString expected;
    for (int i = 0; i < c.pastes && !pastBound; ++i)
        expected += QString::fromLatin1(text);
    const bool arrived = field.waitContent(expected);
    if (!pastBound)
        keys.pasteRead();  // as the paster says once the window has read the text
    const bool keymapBack = waitUntil([&] { return coreKeymap(server.display()) == keymap; });
    const std::string out = ::testing::internal::GetCapturedStdout();
    ASSERT_TRUE(posted) << out;
    ASSERT_TRUE(awake) << out;
    EXPECT_TRUE(arrived) << field.content().toStdString() << "\n" << out;
    EXPECT_TRUE(keymapBack) << "the keymap came back";
    const std::string unread = "[AX] No read of the pasted text came within 8 s of the keystroke: the key mapped for "
                               "the paste shortcut goes back, and a window that reads its keys later gets nothing\n";
    EXPECT_EQ(out.find(unread) != std::string::npos, pastBound) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Delays, BusyTargetTest,
    ::testing::Values(BusyCase{"ReadsTwoSecondsLate", 2000ms, 1, false},
                      BusyCase{"ReadsFiveSecondsLate", 5000ms, 1, false},
                      BusyCase{"ReadsFiveSecondsLateUnderAWindowManager", 5000ms, 1, true},
                      BusyCase{"TwoPastesReadFiveSecondsLate", 5000ms, 2, false},
                      BusyCase{"ReadsAfterTheBound", X11Keystrokes::pasteKeyBound + 1500ms, 1, false}),
    [](const ::testing::TestParamInfo<BusyCase> &info) { return std::string(info.param.name); });

} // namespace

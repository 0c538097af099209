// The paster's clipboard steps and log lines over a clipboard and keystroke that the tests
// provide.
#include "Fakes.h"
#include "support/async.h"

#include "dictation/AccessibilityPaster.h"
#include "support/FakePlatform.h"
#include "platform/Log.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTimer>
#include <QTest>
#include <gtest/gtest.h>

#include <functional>

using namespace quillmere;
using namespace quillmere::test;

namespace {

class PasterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto clipboard = std::make_unique<FakeClipboard>();
        m_clipboard = clipboard.get();
        auto keystroke = std::make_unique<FakeKeystrokeSender>(m_clipboard);
        m_keystroke = keystroke.get();
        m_paster = std::make_unique<AccessibilityPaster>(std::move(clipboard), std::move(keystroke));
    }

    void putOldContent()
    {
        auto content = std::make_unique<QMimeData>();
        content->setText("old text");
        content->setData("image/png", QByteArray("\x89PNG-bytes", 10));
        m_clipboard->setForeignContent(Selection::clipboard, std::move(content));
    }

    // The restore's timers: the earliest and the latest moment the old content comes back.
    QTimer *restoreTimer(const char *name) const
    {
        return m_paster->findChild<QTimer *>(QString::fromLatin1(name));
    }

    // No restore can come later: neither timer runs.
    void expectNoRestoreScheduled() const
    {
        EXPECT_FALSE(restoreTimer("earliestRestore")->isActive());
        EXPECT_FALSE(restoreTimer("latestRestore")->isActive());
    }

    bool pasteQuietly(const QString &text)
    {
        ::testing::internal::CaptureStdout();
        const bool ok = runTask(m_paster->paste(text));
        ::testing::internal::GetCapturedStdout();
        return ok;
    }

    FakeClipboard *m_clipboard = nullptr;
    FakeKeystrokeSender *m_keystroke = nullptr;
    std::unique_ptr<AccessibilityPaster> m_paster;
};

struct LogCase {
    const char *name;
    QString text;
    std::string firstLine;
};

class PasterLog : public PasterTest, public ::testing::WithParamInterface<LogCase> {};

TEST_P(PasterLog, LogsTheFirstFiftyCharacters)
{
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste(GetParam().text)));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), GetParam().firstLine
                                                            + "[AX] Using clipboard + Ctrl+V...\n"
                                                              "[AX] SUCCESS via clipboard + Ctrl+V\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasterLog,
    ::testing::Values(
        LogCase{"Long", QString(70, 'a') + QString(50, 'b'),
                "[AX] Attempting to paste text: " + std::string(50, 'a') + "...\n"},
        LogCase{"Empty", "", "[AX] Attempting to paste text: ...\n"},
        LogCase{"Short", "hi there", "[AX] Attempting to paste text: hi there...\n"},
        // 49 letters, then a letter with a combining accent and a flag: each counts as one.
        LogCase{"UserPerceivedCharacters", QString(49, 'x') + QString::fromUtf8("e\xcc\x81\xf0\x9f\x87\xa9\xf0\x9f\x87\xaa"),
                "[AX] Attempting to paste text: " + std::string(49, 'x') + "e\xcc\x81...\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(PasterTest, DictatedTextIsOnTheClipboardWhenTheKeystrokeGoes)
{
    putOldContent();
    EXPECT_TRUE(pasteQuietly("dictated"));
    EXPECT_EQ(m_keystroke->textAtPost, std::vector<QString>{"dictated"});
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
}

TEST_F(PasterTest, EveryFormatComesBackOnceTheTargetFetchedTheText)
{
    putOldContent();
    EXPECT_TRUE(pasteQuietly("dictated"));
    // Read before the least delay: still waiting for it.
    EXPECT_TRUE(m_paster->restorePending());
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->restores, 1);
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->dataOf(Selection::clipboard)->data("image/png"), QByteArray("\x89PNG-bytes", 10));
}

TEST_F(PasterTest, FetchAfterTheLeastDelayRestoresAtOnce)
{
    putOldContent();
    m_keystroke->readsAfterPaste = false;
    QSignalSpy earliest(restoreTimer("earliestRestore"), &QTimer::timeout);
    ::testing::internal::CaptureStdout();
    auto pasting = m_paster->paste("dictated");
    ASSERT_TRUE(waitUntil([&] { return earliest.count() == 1; }));
    EXPECT_TRUE(m_paster->restorePending());  // no fetch yet: the text stays for the target
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    m_clipboard->fetch();
    QCoreApplication::processEvents();
    EXPECT_FALSE(m_paster->restorePending());
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_TRUE(runTask(std::move(pasting)));
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("[AX] SUCCESS via clipboard + Ctrl+V\n"), std::string::npos);
}

// A window that does not read the text (a busy one) has it until the bound; then the old
// content comes back, with the text for the window's late request, and the paste is not
// confirmed: no success in the log, the text in the message.
TEST_F(PasterTest, WithoutAReadTheOldContentComesBackAtTheBoundAndThePasteIsNotConfirmed)
{
    putOldContent();
    m_keystroke->readsAfterPaste = false;
    QElapsedTimer clock;
    clock.start();
    ::testing::internal::CaptureStdout();
    auto pasting = m_paster->paste("dictated");
    ASSERT_TRUE(waitUntil([&] { return clock.elapsed() >= 6000; }, std::chrono::seconds(10)));
    EXPECT_TRUE(m_paster->restorePending()) << "still there for a window that is a few seconds late";
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_FALSE(runTask(std::move(pasting)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_GE(clock.elapsed(), AccessibilityPaster::maximumRestoreDelay.count());
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->unreadText, "dictated");
    EXPECT_EQ(out.find("SUCCESS"), std::string::npos) << out;
    EXPECT_NE(out.find("[AX] NOT CONFIRMED: the window did not read the text within 8 s; the previous clipboard is "
                       "back. The text: dictated\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(m_paster->failureMessage(),
              "The paste was not confirmed (the window did not take the text within 8 seconds): dictated");
}

// Another client takes the clipboard after the keys went and before the window read: the
// window reads that client's content, so the paste is not counted as done.
TEST_F(PasterTest, AClipboardTakenBeforeTheReadIsNoSuccess)
{
    putOldContent();
    m_keystroke->readsAfterPaste = false;
    ::testing::internal::CaptureStdout();
    auto pasting = m_paster->paste("dictated");
    ASSERT_TRUE(waitUntil([&] { return !m_keystroke->posted.empty(); }));
    m_clipboard->setForeignText(Selection::clipboard, "the taker's words");
    EXPECT_FALSE(runTask(std::move(pasting)));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("SUCCESS"), std::string::npos) << out;
    EXPECT_EQ(m_paster->failureMessage(), "The text may not have been pasted (another program took the clipboard "
                                          "before the window read it): dictated");
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "the taker's words");
    expectNoRestoreScheduled();
}

TEST_F(PasterTest, EmptyClipboardKeepsTheDictatedText)
{
    EXPECT_TRUE(pasteQuietly("dictated"));
    EXPECT_FALSE(m_paster->restorePending());
    expectNoRestoreScheduled();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, KeystrokeThatCannotBePostedLeavesTheDictatedText)
{
    putOldContent();
    m_keystroke->result = false;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(runTask(m_paster->paste("dictated")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AX] Attempting to paste text: dictated...\n"
                                                        "[AX] Using clipboard + Ctrl+V...\n"
                                                        "[AX] FAILED: clipboard paste failed\n");
    EXPECT_FALSE(m_paster->restorePending());
    expectNoRestoreScheduled();
    QCoreApplication::processEvents();
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, BackToBackPastesRestoreWhatTheUserHadBefore)
{
    putOldContent();
    pasteQuietly("first");
    pasteQuietly("second");
    EXPECT_EQ(m_keystroke->textAtPost, (std::vector<QString>{"first", "second"}));
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->restores, 1);
}

TEST_F(PasterTest, NewCopyByTheUserIsNotOverwritten)
{
    putOldContent();
    pasteQuietly("dictated");
    m_clipboard->setForeignText(Selection::clipboard, "copied meanwhile");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }, std::chrono::seconds(5)));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "copied meanwhile");
    EXPECT_EQ(m_clipboard->restores, 0);
}

TEST_F(PasterTest, ClipboardManagerHoldingTheDictatedTextStillGetsTheOldContentBack)
{
    putOldContent();
    pasteQuietly("dictated");
    m_clipboard->takeOver(Selection::clipboard);  // same text, another owner
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }, std::chrono::seconds(5)));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->restores, 1);
}

struct ShortcutCase {
    const char *name;
    PasteShortcut shortcut;
    bool primaryToo;
    std::string method;  // in the log
};

class PasterShortcut : public PasterTest, public ::testing::WithParamInterface<ShortcutCase> {};

TEST_P(PasterShortcut, PostsTheFocusedWindowsShortcutAndRestoresWhatItUsed)
{
    putOldContent();
    m_clipboard->setForeignText(Selection::primary, "old selection");
    m_keystroke->focusedShortcut = GetParam().shortcut;
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste("dictated")));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[AX] Attempting to paste text: dictated...\n"
                                                        "[AX] Using " + GetParam().method + "...\n"
                                                        "[AX] SUCCESS via " + GetParam().method + "\n");
    EXPECT_EQ(m_keystroke->posted, std::vector<PasteShortcut>{GetParam().shortcut});
    EXPECT_EQ(m_clipboard->textOf(Selection::primary), GetParam().primaryToo ? "dictated" : "old selection");
    EXPECT_TRUE(waitUntil([this] { return !m_paster->restorePending(); }));
    EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "old text");
    EXPECT_EQ(m_clipboard->textOf(Selection::primary), "old selection");
}

INSTANTIATE_TEST_SUITE_P(Cases, PasterShortcut,
                         ::testing::Values(ShortcutCase{"ControlV", PasteShortcut::controlV, false, "clipboard + Ctrl+V"},
                                           ShortcutCase{"ControlShiftV", PasteShortcut::controlShiftV, false,
                                                        "clipboard + Ctrl+Shift+V"},
                                           ShortcutCase{"ShiftInsert", PasteShortcut::shiftInsert, true,
                                                        "primary selection + Shift+Insert"}),
                         [](const auto &info) { return std::string(info.param.name); });

// The one decision of where keys may go, driven through the views the sender reports: at the
// press, at the release and at the keystroke.
struct WhereCase {
    const char *name;
    KeyboardView atPress;
    KeyboardView now;  // at the keystroke; the release saw window 7 of application 70
    bool shown;
    bool pasted;
    std::string logLine;  // of a refusal
    QString told;
};

class PasterWhereKeysGo : public PasterTest, public ::testing::WithParamInterface<WhereCase> {};

TEST_P(PasterWhereKeysGo, PostsOnlyWhereTheDecisionLetsThem)
{
    const WhereCase &c = GetParam();
    putOldContent();
    m_keystroke->view = c.atPress;
    m_paster->notePress();
    m_keystroke->view = KeyboardView{7, 70};
    m_paster->holdTarget();
    m_keystroke->view = c.now;
    m_keystroke->shown = c.shown;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(runTask(m_paster->paste("dictated")), c.pasted);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_keystroke->posted.size(), c.pasted ? 1u : 0u);
    if (!c.pasted) {
        EXPECT_NE(out.find(c.logLine + ": nothing is typed, the text stays on the clipboard\n"), std::string::npos) << out;
        EXPECT_EQ(m_paster->failureMessage(), "The text could not be pasted (" + c.told + "): it is on the clipboard");
        EXPECT_EQ(m_clipboard->textOf(Selection::clipboard), "dictated");
        expectNoRestoreScheduled();
    } else {
        EXPECT_EQ(m_paster->failureMessage(), "");
    }
}

KeyboardView field(std::function<void(KeyboardView &)> change = {})
{
    KeyboardView view{7, 70};
    if (change)
        change(view);
    return view;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PasterWhereKeysGo,
    ::testing::Values(
        WhereCase{"IntoTheField", field(), field(), true, true, "", ""},
        // Under a window manager the focus may be on the frame: the application decides.
        WhereCase{"FocusOnTheFrameOfTheSameApplication", field(), KeyboardView{9, 70}, true, true, "", ""},
        WhereCase{"AMenuTakesTheKeys", field(), field([](KeyboardView &v) { v.menuTakesKeys = true; }), true, false,
                  "[AX] A menu is open where the keys would go", "a menu is open where the text would go"},
        WhereCase{"TheApplicationShowsAMenuWithoutAGrab", field(),
                  field([](KeyboardView &v) { v.clientMenuOpen = true; }), true, false,
                  "[AX] A menu is open where the keys would go", "a menu is open where the text would go"},
        WhereCase{"AMenuOfOursIsOpen", field(), field([](KeyboardView &v) { v.ownMenu = true; }), true, false,
                  "[AX] A menu is open where the keys would go", "a menu is open where the text would go"},
        WhereCase{"AMenuOfOursTookThePressAndClosed", field([](KeyboardView &v) { v.ownMenuTookPress = true; }),
                  field(), true, false, "[AX] A menu was open where the keys went when the key went down",
                  "a menu was open when the key went down"},
        WhereCase{"AMenuWithoutAGrabWasOpenAtThePress", field([](KeyboardView &v) { v.clientMenuOpen = true; }),
                  field(), true, false, "[AX] A menu was open where the keys went when the key went down",
                  "a menu was open when the key went down"},
        WhereCase{"AGrabHolds", field(), field([](KeyboardView &v) { v.grabbed = true; }), true, false,
                  "[AX] Another window holds the keyboard (a prompt or a menu)", "another window holds the keyboard"},
        WhereCase{"TheFocusMovedToAnotherApplication", field(), KeyboardView{8, 80}, true, false,
                  "[AX] The focus moved to another window after the key's release", "the focus moved to another window"},
        WhereCase{"TheFocusWentNowhere", field(), KeyboardView{}, true, false,
                  "[AX] The focus moved to another window after the key's release", "the focus moved to another window"},
        WhereCase{"TheWindowWentAway", field(), field(), false, false,
                  "[AX] The window focused at the key's release is gone", "the window it was meant for is gone"}),
    [](const auto &info) { return std::string(info.param.name); });

// A press with no menu open leaves no mark on a later dictation.
TEST_F(PasterTest, AMenuAtOnePressDoesNotRefuseTheNextDictation)
{
    m_keystroke->view = field([](KeyboardView &v) { v.clientMenuOpen = true; });
    m_paster->notePress();
    m_keystroke->view = field();
    m_paster->holdTarget();
    EXPECT_FALSE(pasteQuietly("first"));
    m_paster->notePress();
    m_paster->holdTarget();
    EXPECT_TRUE(pasteQuietly("second"));
}

// Another client takes the clipboard as soon as the paster claims it (a clipboard manager
// taking over, a sync agent): claimed once more; when that is taken too, nothing is typed.
TEST_F(PasterTest, ClipboardTakenOnceIsClaimedAgain)
{
    putOldContent();
    m_clipboard->claimsTakenAway = 1;
    EXPECT_TRUE(pasteQuietly("dictated"));
    EXPECT_EQ(m_keystroke->textAtPost, std::vector<QString>{"dictated"});
}

TEST_F(PasterTest, ClipboardTakenAgainTypesNothingAndKeepsTheText)
{
    putOldContent();
    m_clipboard->claimsTakenAway = 2;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(runTask(m_paster->paste("dictated words")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(m_keystroke->posted.empty());
    EXPECT_NE(out.find("[AX] Another program took the clipboard: nothing is typed. The text: dictated words\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(m_paster->failureMessage(),
              "The text could not be pasted (another program took the clipboard): dictated words");
    expectNoRestoreScheduled();
}

struct CleanCase {
    const char *name;
    QString text;
    QString intoWindow;
    QString intoTerminal;
};

TEST(PasteableText, HoldsNoControlCharactersAndNoLineBreakIntoATerminal)
{
    const std::vector<CleanCase> cases = {
        {"plain", "Hello world", "Hello world", "Hello world"},
        {"a command after a line break", "Meeting notes\ntouch FILE\n", "Meeting notes\ntouch FILE\n",
         "Meeting notes touch FILE"},
        {"CR LF and a lone CR", "one\r\ntwo\rthree", "one\ntwo\nthree", "one two three"},
        {"runs of line breaks", "\n\nfirst\n\n\nsecond\n\n", "\n\nfirst\n\n\nsecond\n\n", "first second"},
        {"a NUL does not cut the rest", QString("before") + QChar(0) + "after", "beforeafter", "beforeafter"},
        {"escape sequences, bell, backspace, delete", "a\x1b[31mb\x07" "c\x08" "d\x7f" "e", "a[31mbcde", "a[31mbcde"},
        {"C1 controls", QString("x") + QChar(0x9b) + "2J" + QChar(0x85) + "y", "x2Jy", "x2Jy"},
        {"tabs stay", "a\tb", "a\tb", "a\tb"},
        {"other scripts stay", QString::fromUtf8("Привет, 世界 😀"), QString::fromUtf8("Привет, 世界 😀"),
         QString::fromUtf8("Привет, 世界 😀")},
    };
    for (const CleanCase &c : cases) {
        EXPECT_EQ(AccessibilityPaster::pasteableText(c.text, false), c.intoWindow) << c.name;
        EXPECT_EQ(AccessibilityPaster::pasteableText(c.text, true), c.intoTerminal) << c.name;
    }
}

TEST_F(PasterTest, ControlCharactersReachNeitherTheClipboardNorTheLog)
{
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste(QString("notes") + QChar(0) + "\x1b]0;x\x07 end")));
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(m_keystroke->textAtPost, std::vector<QString>{"notes]0;x end"});
    EXPECT_EQ(out.find('\0'), std::string::npos);
    EXPECT_EQ(out.find('\x1b'), std::string::npos);
}

// The first fifty user-perceived characters can be any length: the log line quotes no more
// than any other quote of an outside text.
TEST_F(PasterTest, TheQuoteOfTheTextKeepsTheLogBound)
{
    const QString heavy = QString("a") + QString(400, QChar(0x0301));  // one character, 401 units
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(runTask(m_paster->paste(heavy.repeated(60))));
    const QString first = QString::fromStdString(::testing::internal::GetCapturedStdout()).section('\n', 0, 0);
    EXPECT_EQ(first, "[AX] Attempting to paste text: " + loggedText(heavy.repeated(50)) + "...");
    EXPECT_LE(first.size(), loggedTextLimit + 80);
}

} // namespace


/*
 * Replaces sound, clipboard, keyboard and desktop with in-memory objects that a test scripts
 * through public fields and reads back afterwards. Audio runs on one script struct held by
 * reference: the system makes inputs, and those write their counts back into it. A paste joins two
 * fakes, as the keystroke sender notes the clipboard's text and then schedules the signal that the
 * text was fetched. The factories from bundle() capture the FakePlatform by address, so it must
 * stay where it is and outlive them.
 */
#pragma once
// One fake per platform interface, shared by every test above the platform layer, and a
// Platform bundle over them. Each fake records what it was asked and does what the test set.
#include "platform/AudioInput.h"
#include "platform/AudioPlayer.h"
#include "platform/Clipboard.h"
#include "platform/Desktop.h"
#include "platform/KeyEventSource.h"
#include "platform/Keystrokes.h"
#include "platform/Platform.h"
#include "platform/SecretStore.h"
#include "support/MemorySecretStore.h"

#include <QMimeData>
#include <QStringList>
#include <QTimer>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace quillmere::test {

class FakeKeyEventSource : public KeyEventSource {
public:
    bool start() override
    {
        // Failed attempts count too. Because active copies available, a start that is refused also
        // ends an earlier active state.
        ++starts;
        active = available;
        return available;
    }
    bool isActive() const override { return active; }
    // Emits whether or not the source was started, so a test can also deliver events to an
    // inactive one.
    void send(qint64 code, quint64 flags, bool released) { emit keyEvent(ModifierKeyEvent{code, flags, released}); }
    void pressOtherKey() { emit otherKeyPressed(); }

    bool available = true;
    bool active = false;
    int starts = 0;
};

// Declared early because the sender only needs the name here; postPaste calls into the clipboard
// and is therefore defined after that class.
class FakeClipboard;

// Records each paste; with a clipboard given, also the clipboard's text at each keystroke, and
// the window reads what it pasted (a turn of the event loop later) unless told not to.
class FakeKeystrokeSender : public KeystrokeSender {
public:
    explicit FakeKeystrokeSender(FakeClipboard *clipboard = nullptr) : clipboardOf([clipboard] { return clipboard; }) {}
    PasteShortcut pasteShortcutForFocusedWindow() override { return focusedShortcut; }
    bool postPaste(PasteShortcut shortcut) override;
    // Put together from the fields at each call, so a test moves the focus by changing view
    // between two calls.
    PasteDestination focusedDestination() override { return {view.window, focusedShortcut, view.client}; }
    KeyboardView keyboardView() override { return view; }
    bool windowShown(quint64) override { return shown; }

    PasteShortcut focusedShortcut = PasteShortcut::controlV;
    // Where keys would go now, as the tests set it (the focus, a grab, menus).
    KeyboardView view;
    bool shown = true;
    bool result = true;
    // When false, a paste still reports result but no contentFetched signal follows.
    bool readsAfterPaste = true;
    std::vector<PasteShortcut> posted;
    // Gets an entry only when a clipboard was found, so it can be shorter than posted.
    std::vector<QString> textAtPost;
    // A function, not a pointer, so the clipboard is looked up at each paste and may be made after
    // the sender.
    std::function<FakeClipboard *()> clipboardOf;
};

class FakeClipboard : public Clipboard {
public:
    struct Content {
        // Null means that the selection holds nothing, which differs from content without text.
        std::unique_ptr<QMimeData> data;
        bool ours = false;
    };

    std::unique_ptr<QMimeData> save(Selection selection, std::chrono::milliseconds) override
    {
        ++saves;
        const QMimeData *data = slot(selection).data.get();
        // Hands out a copy, so later changes to the selection leave the saved content as it was.
        // An empty selection gives null, and the time limit is not used.
        return data ? copy(*data) : nullptr;
    }
    void setText(Selection selection, const QString &text) override
    {
        auto data = std::make_unique<QMimeData>();
        data->setText(text);
        // With claimsTakenAway at 1, the first call leaves takerText in the slot, not ours; the
        // second finds the counter at 0 and leaves its own text, ours.
        const bool taken = claimsTakenAway > 0;
        if (taken) {
            --claimsTakenAway;
            data->setText(takerText);
        }
        slot(selection) = {std::move(data), !taken};
    }
    void restore(Selection selection, std::unique_ptr<QMimeData> content) override
    {
        ++restores;
        // Null content is accepted: the selection then holds nothing and still counts as ours.
        slot(selection) = {std::move(content), true};
    }
    void restoreAfterUnreadPaste(Selection selection, std::unique_ptr<QMimeData> content,
                                 const QString &text) override
    {
        unreadText = text;
        // Goes through restore, so the restores count includes these as well.
        restore(selection, std::move(content));
    }
    bool ownsContent(Selection selection) const override
    {
        // A selection never touched is not ours, and the lookup adds no slot for it.
        auto it = m_slots.find(selection);
        return it != m_slots.end() && it->second.ours;
    }
    std::optional<QString> text(Selection selection, std::chrono::milliseconds) override
    {
        const QMimeData *data = slot(selection).data.get();
        // Absent content and content without text both give nullopt, while textOf below flattens
        // them to an empty string.
        if (!data || !data->hasText())
            return std::nullopt;
        return data->text();
    }

    // Another application put text on the selection.
    void setForeignText(Selection selection, const QString &text)
    {
        auto data = std::make_unique<QMimeData>();
        data->setText(text);
        slot(selection) = {std::move(data), false};
    }
    void setForeignContent(Selection selection, std::unique_ptr<QMimeData> data)
    {
        slot(selection) = {std::move(data), false};
    }
    // The slot keeps ownership; the pointer ends with the next call that replaces the selection's
    // content.
    const QMimeData *dataOf(Selection selection) const { return slot(selection).data.get(); }
    // A clipboard manager took over the selection, keeping its content.
    void takeOver(Selection selection) { slot(selection).ours = false; }
    QString textOf(Selection selection) const
    {
        auto it = m_slots.find(selection);
        return it != m_slots.end() && it->second.data ? it->second.data->text() : QString();
    }
    bool holdsNothing(Selection selection) const
    {
        auto it = m_slots.find(selection);
        return it == m_slots.end() || !it->second.data;
    }
    // Only announces a read; content and ownership stay unchanged.
    void fetch(Selection selection = Selection::clipboard) { emit contentFetched(selection); }

    static std::unique_ptr<QMimeData> copy(const QMimeData &source)
    {
        // QMimeData cannot be copied as an object, so each format's bytes are carried over one by
        // one.
        auto out = std::make_unique<QMimeData>();
        for (const QString &format : source.formats())
            out->setData(format, source.data(format));
        return out;
    }

    int saves = 0;
    int restores = 0;
    QString unreadText;  // of the last restore after a paste the window did not read
    // This many of the next claims are taken at once by another client, which then holds
    // takerText.
    int claimsTakenAway = 0;
    QString takerText = QStringLiteral("the other owner's text");

private:
    Content &slot(Selection selection) { return m_slots[selection]; }
    const Content &slot(Selection selection) const
    {
        // A const map cannot insert, so unknown selections share one empty content that is never
        // changed.
        static const Content empty;
        auto it = m_slots.find(selection);
        return it == m_slots.end() ? empty : it->second;
    }
    std::map<Selection, Content> m_slots;
};

inline bool FakeKeystrokeSender::postPaste(PasteShortcut shortcut)
{
    // Recorded before the result is looked at, so refused pastes appear here too.
    posted.push_back(shortcut);
    // Either an empty function or a null clipboard ends the paste here, with only the shortcut
    // recorded.
    FakeClipboard *clipboard = clipboardOf ? clipboardOf() : nullptr;
    if (!clipboard)
        return result;
    textAtPost.push_back(clipboard->textOf(Selection::clipboard));
    if (result && readsAfterPaste) {
        // Shift+Insert is taken to read the primary selection, the other shortcuts the clipboard;
        // textAtPost holds the clipboard's text in both cases.
        const Selection read = shortcut == PasteShortcut::shiftInsert ? Selection::primary : Selection::clipboard;
        // The zero timer lets postPaste return before the signal arrives. Passing the clipboard as
        // context drops the call if the clipboard is destroyed first.
        QTimer::singleShot(0, clipboard, [clipboard, read] { clipboard->fetch(read); });
    }
    return result;
}

// What the fake sound server records: the device each start asked for, and the audio that
// every capture returns.
struct FakeAudioScript {
    std::vector<AudioInputDevice> devices{{QStringLiteral("fake_mic"), QStringLiteral("Fake Microphone")}};
    bool defaultAvailable = true;
    std::optional<QString> startFailure;
    // 1600 samples at 16000 per second make a tenth of a second at a constant 0.25.
    CapturedAudio audio{std::vector<float>(1600, 0.25f), 16000};
    // Atomic, so a test can change it while another thread reads the level; the other fields have
    // no such protection.
    std::atomic<float> level{0};
    std::vector<QString> startedDevices;
    int starts = 0;
    int stops = 0;
    int dropped = 0;  // inputs destroyed while capturing, without a stop
};

class FakeAudioInput : public AudioInput {
public:
    // Keeps a reference that even the destructor writes through, so the script must outlive every
    // input.
    explicit FakeAudioInput(FakeAudioScript &script) : m_script(script) {}
    ~FakeAudioInput() override
    {
        if (m_capturing)
            ++m_script.dropped;
    }
    void start(const QString &deviceId) override
    {
        // A second start during a capture is ignored and not counted.
        if (m_capturing)
            return;
        // Count and device are noted before the failure is thrown, so failed starts show up in
        // both. m_capturing stays false, and startFailure remains set for later starts until the
        // test clears it.
        ++m_script.starts;
        m_script.startedDevices.push_back(deviceId);
        if (m_script.startFailure)
            throw AudioCaptureError(*m_script.startFailure);
        m_capturing = true;
    }
    CapturedAudio stop() override
    {
        ++m_script.stops;
        // A stop without a capture is still counted, but returns no samples, only the script's
        // rate.
        if (!m_capturing)
            return {{}, m_script.audio.sampleRate};
        m_capturing = false;
        return m_script.audio;
    }
    bool isCapturing() const override { return m_capturing; }
    float currentLevel() const override { return m_capturing ? m_script.level.load() : 0.0f; }
    // The whole recording counts as received from the moment of starting: 1600 frames by default,
    // and 0 again after stop.
    size_t receivedFrames() const override { return m_capturing ? m_script.audio.samples.size() : 0; }

private:
    FakeAudioScript &m_script;
    bool m_capturing = false;
};

class FakeAudioSystem : public AudioSystem {
public:
    explicit FakeAudioSystem(FakeAudioScript &script) : m_script(script) {}
    std::vector<AudioInputDevice> inputDevices() const override { return m_script.devices; }
    bool defaultInputAvailable() const override { return m_script.defaultAvailable; }
    // Each input is a new object over the same script, so counts from several inputs add up there.
    std::unique_ptr<AudioInput> makeInput() const override { return std::make_unique<FakeAudioInput>(m_script); }

private:
    FakeAudioScript &m_script;
};

class FakeAudioPlayer : public AudioPlayer {
public:
    bool play(const QString &path, QString *error) override
    {
        // Paths are noted even when playing fails; a failure leaves playing as it was.
        played.push_back(path);
        if (failure) {
            if (error)
                *error = *failure;
            return false;
        }
        playing = true;
        return true;
    }
    void stop() override
    {
        // Stopping emits no finished signal; that comes only from finish().
        ++stops;
        playing = false;
    }
    bool isPlaying() const override { return playing; }
    void finish(bool ok = true)
    {
        // Cleared before the signal, so a slot sees the player idle and may start the next sound
        // without having its state overwritten.
        playing = false;
        emit finished(ok);
    }

    std::optional<QString> failure;
    bool playing = false;
    int stops = 0;
    QStringList played;
};

class FakeDesktop : public Desktop {
public:
    bool inputAccessAvailable() const override { return inputAccess; }
    QString inputAccessProblem() const override
    {
        return inputAccess ? QString() : QStringLiteral("No X11 display is reachable.");
    }
    bool openFolder(const QString &path) override
    {
        openedFolders.push_back(path);
        return true;
    }
    bool soundSettingsAvailable() const override { return soundSettings; }
    bool openSoundSettings() override
    {
        // Counts requests, including those answered with false.
        ++soundSettingsOpened;
        return soundSettings;
    }

    bool inputAccess = true;
    bool soundSettings = true;
    int soundSettingsOpened = 0;
    QStringList openedFolders;
};

// Fakes behind one Platform. The bundle's factories hand out fakes that the test reaches
// through the last* pointers (valid while the made object lives).
struct FakePlatform {
    FakeAudioScript audioScript;
    // Holds a reference to audioScript, which must therefore be declared first and outlive every
    // Platform that shares this system.
    std::shared_ptr<FakeAudioSystem> audio = std::make_shared<FakeAudioSystem>(audioScript);
    std::shared_ptr<FakeDesktop> desktop = std::make_shared<FakeDesktop>();
    std::shared_ptr<MemorySecretStore> secrets = std::make_shared<MemorySecretStore>();
    // These pointers name the newest object made and are not reset when its owner destroys it.
    FakeKeyEventSource *lastKeySource = nullptr;
    FakeKeystrokeSender *lastKeystrokes = nullptr;
    FakeClipboard *lastClipboard = nullptr;
    FakeAudioPlayer *lastPlayer = nullptr;

    Platform bundle()
    {
        Platform p;
        p.makeKeyEventSource = [this] {
            auto made = std::make_unique<FakeKeyEventSource>();
            lastKeySource = made.get();
            return std::unique_ptr<KeyEventSource>(std::move(made));
        };
        p.makeKeystrokeSender = [this] {
            auto made = std::make_unique<FakeKeystrokeSender>();
            // Replaces the constructor's fixed null with a lookup at paste time, so the sender and
            // the clipboard may be made in either order.
            made->clipboardOf = [this] { return lastClipboard; };
            lastKeystrokes = made.get();
            return std::unique_ptr<KeystrokeSender>(std::move(made));
        };
        p.makeClipboard = [this] {
            auto made = std::make_unique<FakeClipboard>();
            lastClipboard = made.get();
            return std::unique_ptr<Clipboard>(std::move(made));
        };
        p.makeAudioPlayer = [this] {
            auto made = std::make_unique<FakeAudioPlayer>();
            lastPlayer = made.get();
            return std::unique_ptr<AudioPlayer>(std::move(made));
        };
        // These three are shared by every bundle taken from this object, while the factories above
        // make a new object at each call.
        p.secrets = secrets;
        p.audio = audio;
        p.desktop = desktop;
        return p;
    }
};

} // namespace quillmere::test

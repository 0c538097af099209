// The X11 implementations of the dictation's platform interfaces.
#include "platform/KeyEventSource.h"
#include "dictation/PasteBackends.h"
#include "platform/X11Clipboard.h"
#include "platform/X11KeyWatcher.h"
#include "platform/X11Keystroke.h"

#include <QMimeData>

namespace quillmere {

namespace {

class X11KeyEventSource : public KeyEventSource {
public:
    X11KeyEventSource()
    {
        connect(&m_watcher, &X11KeyWatcher::modifierChanged, this, [this](qint64 code, quint64 flags, bool released) {
            emit keyEvent(ModifierKeyEvent{code, flags, released});
        });
    }
    bool start() override { return m_watcher.start(); }
    bool isActive() const override { return m_watcher.isActive(); }

private:
    X11KeyWatcher m_watcher;
};

class X11ClipboardBackend : public ClipboardBackend {
public:
    X11ClipboardBackend()
    {
        connect(&m_clipboard, &X11Clipboard::contentFetched, this, &ClipboardBackend::contentFetched);
    }
    std::unique_ptr<QMimeData> save() override { return m_clipboard.save(); }
    void setText(const QString &text) override { m_clipboard.setText(text); }
    void restore(std::unique_ptr<QMimeData> content) override { m_clipboard.restore(std::move(content)); }
    bool ownsContent() const override { return m_clipboard.ownsContent(); }

private:
    X11Clipboard m_clipboard;
};

class X11KeystrokeBackend : public KeystrokeBackend {
public:
    bool postPaste() override { return m_keystroke.postPaste(); }

private:
    X11Keystroke m_keystroke;
};

} // namespace

std::unique_ptr<KeyEventSource> makeX11KeyEventSource()
{
    return std::make_unique<X11KeyEventSource>();
}

std::unique_ptr<ClipboardBackend> makeX11ClipboardBackend()
{
    return std::make_unique<X11ClipboardBackend>();
}

std::unique_ptr<KeystrokeBackend> makeX11KeystrokeBackend()
{
    return std::make_unique<X11KeystrokeBackend>();
}

} // namespace quillmere

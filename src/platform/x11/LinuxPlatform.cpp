#include "platform/x11/LinuxPlatform.h"

#include "platform/x11/LibsecretStore.h"
#include "platform/x11/PaplayPlayer.h"
#include "platform/x11/PulseAudioSystem.h"
#include "platform/x11/X11Clipboard.h"
#include "platform/x11/X11Desktop.h"
#include "platform/x11/X11KeyWatcher.h"
#include "platform/x11/X11Keystrokes.h"

namespace quillmere {

Platform linuxPlatform()
{
    Platform p;
    p.makeKeyEventSource = [] { return std::unique_ptr<KeyEventSource>(std::make_unique<X11KeyWatcher>()); };
    p.makeKeystrokeSender = [] { return std::unique_ptr<KeystrokeSender>(std::make_unique<X11Keystrokes>()); };
    p.makeClipboard = [] { return std::unique_ptr<Clipboard>(std::make_unique<X11Clipboard>()); };
    p.makeAudioPlayer = [] { return std::unique_ptr<AudioPlayer>(std::make_unique<PaplayPlayer>()); };
    p.secrets = std::make_shared<LibsecretStore>();
    p.audio = std::make_shared<PulseAudioSystem>();
    p.desktop = std::make_shared<X11Desktop>();
    return p;
}

} // namespace quillmere

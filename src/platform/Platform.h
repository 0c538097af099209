#pragma once
// Everything the application reaches of the desktop, built once by the composition root and
// handed down; nothing above this layer picks an implementation itself.
#include <functional>
#include <memory>

namespace quillmere {

class AudioPlayer;
class AudioSystem;
class Clipboard;
class Desktop;
class KeyEventSource;
class KeystrokeSender;
class SecretStore;

struct Platform {
    std::function<std::unique_ptr<KeyEventSource>()> makeKeyEventSource;
    std::function<std::unique_ptr<KeystrokeSender>()> makeKeystrokeSender;
    std::function<std::unique_ptr<Clipboard>()> makeClipboard;
    std::function<std::unique_ptr<AudioPlayer>()> makeAudioPlayer;
    std::shared_ptr<SecretStore> secrets;
    std::shared_ptr<AudioSystem> audio;
    std::shared_ptr<Desktop> desktop;
};

} // namespace quillmere

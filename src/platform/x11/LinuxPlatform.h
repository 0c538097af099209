#pragma once
// The Platform of a Linux desktop session: XInput2 key watch and XTest keystrokes on
// $DISPLAY, the X selections, the Secret Service, the sound server through the PulseAudio
// client library, paplay for playback.
#include "platform/Platform.h"

namespace quillmere {

Platform linuxPlatform();

} // namespace quillmere

#pragma once
// The pipeline's AudioCapture over the fake sound server of FakePlatform.h.
#include "dictation/AudioCapture.h"
#include "support/FakePlatform.h"

namespace quillmere::test {

// A capture over the fake sound server: the script's fields are reachable under the names
// the tests use.
struct FakeCaptureParts {
    FakeAudioScript script;
    FakeAudioSystem system{script};
};

class FakeCapture : private FakeCaptureParts, public AudioCapture {
public:
    FakeCapture() : FakeCaptureParts(), AudioCapture(system, nullptr) {}
    std::optional<QString> &startFailure = script.startFailure;
    CapturedAudio &audio = script.audio;
    std::atomic<float> &level = script.level;
    int &starts = script.starts;
    int &stops = script.stops;
};

// Records nothing.
class SilentCapture : public FakeCapture {
public:
    SilentCapture() { audio = {}; }
};

} // namespace quillmere::test

#pragma once
// An audio system whose device and default-input queries wait until the test lets them go,
// as a sound server stopped with SIGSTOP holds them; it notes when it is asked after its own
// end (a worker that outlived its owner's hold on it). One at a time: the hold is the process's.
#include "platform/AudioInput.h"
#include "support/FakePlatform.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace quillmere::test {

struct AudioHold {
    std::mutex lock;
    std::condition_variable changed;
    bool open = false;
    std::atomic<bool> asked{false};
    std::atomic<bool> ended{false};
    std::atomic<bool> askedAfterEnd{false};

    void release()
    {
        std::lock_guard guard(lock);
        open = true;
        changed.notify_all();
    }
    // Waits for the release; whether the system is still there.
    bool wait()
    {
        asked = true;
        std::unique_lock guard(lock);
        changed.wait(guard, [this] { return open; });
        if (ended)
            askedAfterEnd = true;
        return !ended;
    }

    static AudioHold &instance()
    {
        static AudioHold hold;
        return hold;
    }
};

class HeldAudioSystem final : public FakeAudioSystem {
public:
    using FakeAudioSystem::FakeAudioSystem;
    ~HeldAudioSystem() override { AudioHold::instance().ended = true; }

    // Nothing of this object is touched once it has ended.
    std::vector<AudioInputDevice> inputDevices() const override
    {
        return AudioHold::instance().wait() ? FakeAudioSystem::inputDevices() : std::vector<AudioInputDevice>{};
    }
    DefaultInputState defaultInputState() const override
    {
        return AudioHold::instance().wait() ? DefaultInputState::available : DefaultInputState::notAnswering;
    }
};

} // namespace quillmere::test

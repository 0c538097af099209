#include "platform/x11/PulseAudioSystem.h"

#include "platform/x11/PulseAudioInput.h"
#include "platform/x11/PulseSourceQueries.h"

#include <cstring>

namespace quillmere {

using namespace pulse;

void PulseAudioSystem::appendChannelZero(const char *data, size_t frames, int channels, std::vector<float> &out)
{
    const size_t frameBytes = sizeof(float) * size_t(channels);
    for (size_t i = 0; i < frames; ++i) {
        float sample;
        std::memcpy(&sample, data + i * frameBytes, sizeof sample);
        out.push_back(sample);
    }
}

std::vector<AudioInputDevice> PulseAudioSystem::inputDevices() const
{
    std::vector<AudioInputDevice> devices;
    ServerConnection server;
    if (!server.ready())
        return devices;
    Locked lock(server);
    for (const SourceInfo &source : sources(server)) {
        if (!source.monitor && source.spec.channels > 0)
            devices.push_back({QString::fromUtf8(source.name), source.description});
    }
    return devices;
}

bool PulseAudioSystem::defaultInputAvailable() const
{
    return defaultInputState() == DefaultInputState::available;
}

DefaultInputState PulseAudioSystem::defaultInputState() const
{
    const DefaultInputState state = [] {
        ServerConnection server;
        if (!server.ready())
            return server.unavailableState();
        Locked lock(server);
        const std::optional<SourceInfo> source = defaultSource(server);
        if (source && !source->monitor && source->spec.channels > 0)
            return DefaultInputState::available;
        return server.connected() ? DefaultInputState::noInput : DefaultInputState::notAnswering;
    }();
    m_lastDefaultInput.store(int(state), std::memory_order_relaxed);
    return state;
}

std::optional<DefaultInputState> PulseAudioSystem::lastDefaultInputState() const
{
    const int last = m_lastDefaultInput.load(std::memory_order_relaxed);
    return last < 0 ? std::nullopt : std::optional<DefaultInputState>(DefaultInputState(last));
}

std::unique_ptr<AudioInput> PulseAudioSystem::makeInput() const
{
    return std::make_unique<PulseAudioInput>();
}

} // namespace quillmere

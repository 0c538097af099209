#pragma once
// Audio input on Qt Multimedia (PulseAudio or PipeWire underneath): the device list, and
// capture streams that deliver channel 0 as 32-bit floats at the device's own rate in
// 4096-frame blocks on a dedicated audio thread, which meters the level and appends to one
// growing buffer.
#include "platform/AudioInput.h"

#include <QAudioFormat>

namespace quillmere {

class QtAudioSystem final : public AudioSystem {
public:
    static constexpr int blockFrames = 4096;

    std::vector<AudioInputDevice> inputDevices() const override;
    bool defaultInputAvailable() const override;
    std::unique_ptr<AudioInput> makeInput() const override;

    // Appends channel 0 of whole frames in the given format, as floats in -1..1.
    static void appendChannelZero(const char *data, qsizetype frames, const QAudioFormat &format,
                                  std::vector<float> &out);
};

} // namespace quillmere

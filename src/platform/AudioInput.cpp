#include "platform/AudioInput.h"

#include <algorithm>
#include <cmath>

namespace quillmere {

QString AudioCaptureError::caseDescription() const
{
    return QStringLiteral("captureFailed(") + debugQuoted(m_message) + QLatin1Char(')');
}

float inputLevel(const float *samples, size_t count)
{
    if (count == 0)
        return 0;
    double sum = 0;
    for (size_t i = 0; i < count; ++i)
        sum += double(samples[i]) * double(samples[i]);
    const float rms = float(std::sqrt(sum / double(count)));
    return std::min(rms * 5.0f, 1.0f);
}

} // namespace quillmere

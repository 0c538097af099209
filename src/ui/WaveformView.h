#pragma once
// The drawn waveform of a clip: one peak per bucket of samples across the width, upper half
// only, on a faint rounded background. Holds the samples it is given and nothing else.
#include <QPainterPath>
#include <QWidget>

#include <vector>

namespace quillmere {

class AudioWaveformView : public QWidget {
    Q_OBJECT
public:
    static constexpr int viewHeight = 60;

    explicit AudioWaveformView(QWidget *parent = nullptr);

    void setSamples(std::vector<float> samples);
    const std::vector<float> &samples() const { return m_samples; }

    // Largest absolute value per bucket; the bucket is 1 sample below `target` samples, else
    // n / target samples (the last one may be shorter). Empty for target <= 0 or no samples.
    static std::vector<float> downsample(const std::vector<float> &samples, int target);
    // The stroked path for a space of the given size (view coordinates, y down).
    static QPainterPath path(const std::vector<float> &samples, double width, double height);

    QSize sizeHint() const override { return {200, viewHeight}; }

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    std::vector<float> m_samples;
};

} // namespace quillmere

/*
 * Reduces the samples to about one peak per pixel and strokes them as a single line above the
 * middle of the view. The reduction and the path are static functions of their arguments, so they
 * work without a widget; painting runs them again each time from the stored samples.
 */
#include "ui/WaveformView.h"

#include "ui/Style.h"

#include <QPainter>

#include <algorithm>
#include <cmath>

namespace quillmere {

AudioWaveformView::AudioWaveformView(QWidget *parent) : QWidget(parent)
{
    setFixedHeight(viewHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void AudioWaveformView::setSamples(std::vector<float> samples)
{
    m_samples = std::move(samples);
    update();
}

std::vector<float> AudioWaveformView::downsample(const std::vector<float> &samples, int target)
{
    std::vector<float> peaks;
    const size_t n = samples.size();
    if (target <= 0 || n == 0)
        return peaks;
    // The division rounds down, so there may be more peaks than target: 10 samples for a target of
    // 4 give buckets of 2 and 5 peaks.
    const size_t bucket = n < size_t(target) ? 1 : n / size_t(target);
    peaks.reserve((n + bucket - 1) / bucket);
    for (size_t start = 0; start < n; start += bucket) {
        const size_t end = std::min(start + bucket, n);
        float peak = 0;
        for (size_t i = start; i < end; ++i)
            peak = std::max(peak, std::fabs(samples[i]));
        peaks.push_back(peak);
    }
    return peaks;
}

QPainterPath AudioWaveformView::path(const std::vector<float> &samples, double width, double height)
{
    QPainterPath line;
    if (samples.empty())
        return line;
    const std::vector<float> peaks = downsample(samples, int(width));
    const double mid = height * 0.5;
    line.moveTo(0, mid);
    const double count = double(peaks.size());
    for (size_t i = 0; i < peaks.size(); ++i)
        line.lineTo(double(i) / count * width, mid - double(peaks[i]) * mid * 0.9);
    return line;
}

void AudioWaveformView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath frame;
    frame.addRoundedRect(QRectF(rect()), 4, 4);
    QColor background = style::color(style::Color::gray);
    background.setAlphaF(0.1f);
    painter.fillPath(frame, background);
    // Clipping to the rounded frame keeps louder peaks from being drawn outside it.
    painter.setClipPath(frame);
    QPen pen(style::color(style::Color::blue), 1.0, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    pen.setMiterLimit(10);
    painter.setPen(pen);
    painter.drawPath(path(m_samples, width(), height()));
}

} // namespace quillmere

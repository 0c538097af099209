/*
 * Draws a small animated badge with two looks: blue blobs drifting behind a microphone, and an
 * orange ring turning around a text bubble. setMode resets the look it enters; after that m_frame
 * asks for repaints and m_retarget gives the blobs new targets, both running only between show and
 * hide. Painting derives its angles and scales from the time on m_clock, not from a frame count,
 * so a late frame does not slow the motion. Blurring is the costly part, so blurred layers are
 * kept per device pixel ratio and merely turned and scaled in each frame.
 */
#include "statusui/IndicatorView.h"

#include <QConicalGradient>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <algorithm>
#include <cmath>
#include <vector>

namespace quillmere {

namespace {

constexpr double kSide = RecordingIndicator::kSize;
// Halved as a double, so an odd size would keep its half point.
constexpr double kCentre = kSide / 2;

QColor rgb(double r, double g, double b, double opacity)
{
    return QColor::fromRgbF(float(r), float(g), float(b), float(opacity));
}

// Evenly spaced stops; a trailing clear stop is given as opacity 0.
QGradientStops evenStops(std::initializer_list<QColor> colours)
{
    QGradientStops stops;
    // Four colours land at 0, 1/3, 2/3 and 1. A single one goes to 0, since n - 1 would divide by
    // zero.
    const int n = int(colours.size());
    int i = 0;
    for (const QColor &c : colours)
        stops.append({n == 1 ? 0.0 : double(i++) / (n - 1), c});
    return stops;
}

double easeInOut(double t)
{
    // The clamp lets callers pass a time beyond the end: the result stays at 1, so a finished
    // animation rests on its target. Inside the range the curve starts and ends slowly, for
    // example 0.25 gives about 0.16.
    t = std::clamp(t, 0.0, 1.0);
    return t * t * (3 - 2 * t);
}

// One horizontal and one vertical box pass per round, three rounds: close to a gaussian.
void boxBlur(QImage &image, double radius)
{
    // The box reaches r pixels to each side: radius 4 gives 3.2, rounded to 3, a window of 7
    // pixels. The minimum of 1 means even a tiny radius blurs a little.
    const int r = std::max(1, int(std::lround(radius * 0.8)));
    const int w = image.width();
    const int h = image.height();
    // Holds a copy of the current row or column, because the pass writes into the image while it
    // still needs the old values. Sized for the longer side, it serves both directions.
    std::vector<quint32> line(std::max(w, h));
    auto pass = [&](bool horizontal) {
        const int outer = horizontal ? h : w;
        const int inner = horizontal ? w : h;
        for (int o = 0; o < outer; ++o) {
            // Treats a pixel as one 32-bit value, so the image must have a 32-bit format. Each of
            // the four bytes is averaged separately, which suits premultiplied colour: clear
            // pixels then add no tint.
            auto at = [&](int i) -> quint32 & {
                return horizontal ? reinterpret_cast<quint32 *>(image.scanLine(o))[i]
                                  : reinterpret_cast<quint32 *>(image.scanLine(i))[o];
            };
            for (int i = 0; i < inner; ++i)
                line[i] = at(i);
            int sum[4] = {0, 0, 0, 0};
            auto add = [&](int i, int sign) {
                // Pixels beyond the edge count as clear while the divisor stays the full span, so
                // the picture fades out towards the border.
                if (i < 0 || i >= inner)
                    return;
                const quint32 p = line[i];
                for (int c = 0; c < 4; ++c)
                    sum[c] += sign * int((p >> (8 * c)) & 0xff);
            };
            for (int i = -r; i <= r; ++i)
                add(i, 1);
            const int span = 2 * r + 1;
            // The sum slides along instead of being rebuilt, so the cost does not grow with the
            // radius. With r = 3, pixel 10 averages 7 to 13; then 7 leaves and 14 enters for pixel
            // 11. The write must come before the slide.
            for (int i = 0; i < inner; ++i) {
                quint32 p = 0;
                for (int c = 0; c < 4; ++c)
                    p |= quint32(std::clamp(sum[c] / span, 0, 255)) << (8 * c);
                at(i) = p;
                add(i - r, -1);
                add(i + r + 1, 1);
            }
        }
    };
    for (int round = 0; round < 3; ++round) {
        pass(true);
        pass(false);
    }
}

// Paints one layer, centred on the origin within side x side points, into its own
// transparent image and blurs it.
template <typename Draw>
QImage blurredLayer(qreal dpr, double side, double radius, Draw draw)
{
    QImage layer(QSize(int(std::ceil(side * dpr)), int(std::ceil(side * dpr))), QImage::Format_ARGB32_Premultiplied);
    layer.setDevicePixelRatio(dpr);
    // A new QImage holds undefined pixels, which the blur would otherwise spread.
    layer.fill(Qt::transparent);
    {
        // The inner block ends this painter before boxBlur works on the pixels directly.
        QPainter p(&layer);
        p.setRenderHint(QPainter::Antialiasing);
        p.translate(side / 2, side / 2);
        draw(p);
    }
    // The radius is in points and the blur counts pixels, so the ratio keeps the softness equal on
    // every screen.
    boxBlur(layer, radius * dpr);
    return layer;
}

// Draws a layer of blurredLayer centred on the middle of the view, turned and scaled there.
void drawLayer(QPainter &painter, const QImage &layer, double rotation, double scaleX, double scaleY)
{
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    // The painter applies these to the image in reverse: scaled along its own axes first, then
    // turned, then moved to the middle. Turning first would make an uneven scale skew the blob.
    painter.translate(kCentre, kCentre);
    painter.rotate(rotation);
    painter.scale(scaleX, scaleY);
    // Size in points, not pixels, so the layer stays centred at any ratio.
    const QSizeF size = layer.deviceIndependentSize();
    painter.drawImage(QPointF(-size.width() / 2, -size.height() / 2), layer);
    painter.restore();
}

void paintBackground(QPainter &painter)
{
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgb(0.08, 0.08, 0.08, 0.95));
    painter.drawRoundedRect(QRectF(0, 0, kSide, kSide), 16, 16);
}

// A blob at rest (no turn, scale or stretch), blurred; frames turn, scale and stretch the
// blurred image, which looks the same as blurring the moved blob and costs a fraction.
QImage blobLayer(qreal dpr, const QGradientStops &stops, double endRadius, QSizeF frame, double blur)
{
    // Leaves at least 4 * blur on each side, so the blur is not cut off. The first blob is 76 wide
    // with blur 4, making a layer of 108 points with 16 to spare, while at ratio 1 three rounds of
    // r = 3 spread 9 pixels.
    const double side = std::max(frame.width(), frame.height()) + 8 * blur;
    return blurredLayer(dpr, side, blur, [&](QPainter &p) {
        QRadialGradient gradient(QPointF(0, 0), endRadius);
        gradient.setStops(stops);
        p.setPen(Qt::NoPen);
        p.setBrush(gradient);
        p.drawEllipse(QRectF(-frame.width() / 2, -frame.height() / 2, frame.width(), frame.height()));
    });
}

// Painted afresh in each frame without a blur: the callers' last stop is clear, so the edge is
// already soft.
void paintCore(QPainter &painter, const QGradientStops &stops, double radius, double scale)
{
    painter.save();
    painter.translate(kCentre, kCentre);
    painter.scale(scale, scale);
    QRadialGradient gradient(QPointF(0, 0), radius);
    gradient.setStops(stops);
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), radius, radius);
    painter.restore();
}

// A filled microphone, about 20 points tall, centred.
void paintMicrophone(QPainter &painter)
{
    painter.save();
    painter.translate(kCentre, kCentre);
    const QColor white = rgb(1, 1, 1, 0.9);
    painter.setPen(Qt::NoPen);
    painter.setBrush(white);
    painter.drawRoundedRect(QRectF(-3.6, -10, 7.2, 12.5), 3.6, 3.6);
    QPen pen(white, 1.7, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    painter.setPen(pen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath holder;
    holder.moveTo(-6.5, -2.5);
    // Qt counts angles anticlockwise from three o'clock, so 180 plus 180 runs from the left
    // through the bottom to the right. The lowest point is y = 4.5, where the stem begins.
    holder.arcTo(QRectF(-6.5, -8.5, 13, 13), 180, 180);
    painter.drawPath(holder);
    painter.drawLine(QPointF(0, 4.5), QPointF(0, 8.5));
    painter.drawLine(QPointF(-3.8, 9), QPointF(3.8, 9));
    painter.restore();
}

// A filled speech bubble with three text lines cut out, about 18 points wide, centred.
void paintTextBubble(QPainter &painter)
{
    painter.save();
    painter.translate(kCentre, kCentre);
    QPainterPath bubble;
    bubble.addRoundedRect(QRectF(-9, -7.5, 18, 13), 4, 4);
    QPainterPath tail;
    tail.moveTo(-5, 4);
    tail.lineTo(-6.5, 9);
    tail.lineTo(0, 4.5);
    tail.closeSubpath();
    QPainterPath lines;
    lines.addRoundedRect(QRectF(-5.5, -4.6, 11, 1.6), 0.8, 0.8);
    lines.addRoundedRect(QRectF(-5.5, -1.6, 11, 1.6), 0.8, 0.8);
    lines.addRoundedRect(QRectF(-5.5, 1.4, 7, 1.6), 0.8, 0.8);
    painter.setPen(Qt::NoPen);
    painter.setBrush(rgb(1, 1, 1, 0.9));
    // Joined into one path because the white is translucent: drawn separately, bubble and tail
    // would look denser where they overlap. The subtracted lines let the core show through.
    painter.drawPath(bubble.united(tail).subtracted(lines));
    painter.restore();
}

} // namespace

IndicatorView::IndicatorView(bool translucent)
    : QWidget(nullptr), m_translucent(translucent), m_random(std::random_device{}())
{
    setFixedSize(RecordingIndicator::kSize, RecordingIndicator::kSize);
    // Must run before resetRecording, which reads the clock.
    m_clock.start();
    // Single shot because updateBlobs picks a new random delay each time it fires.
    m_retarget.setSingleShot(true);
    connect(&m_retarget, &QTimer::timeout, this, &IndicatorView::updateBlobs);
    // 30 frames a second: smooth enough for slow blobs and a one-turn-a-second ring.
    m_frame.setInterval(kFrameIntervalMs);
    connect(&m_frame, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    resetRecording();
}

void IndicatorView::setMode(IndicatorMode mode)
{
    // Setting the current mode again must not restart its animation.
    if (mode == m_mode)
        return;
    m_mode = mode;
    if (mode == IndicatorMode::recording)
        resetRecording();
    else
        resetProcessing();
    // The reset has stopped m_retarget, so a visible view needs its timers started again; a hidden
    // one waits for showEvent.
    if (isVisible())
        startAnimating();
    update();
}

void IndicatorView::resetRecording()
{
    const double rotations[3] = {0, 45, 90};
    // Start and target are equal, so the blobs rest at 0, 45 and 90 degrees until the first
    // retarget.
    for (int i = 0; i < 3; ++i)
        m_blobs[i] = Blob{{rotations[i], rotations[i]}, {1, 1}, {1, 1}};
    m_blobAnimStart = m_clock.elapsed();
    // Any value above zero would do while nothing moves; zero would break the division in
    // blobProgress.
    m_blobAnimDuration = 1;
    m_retarget.stop();
}

void IndicatorView::resetProcessing()
{
    m_retarget.stop();
    m_spinnerStart = m_clock.elapsed();
}

double IndicatorView::uniform(double low, double high)
{
    // The distribution excludes its upper bound, so the bound is moved up by one representable
    // step to let high itself occur.
    return std::uniform_real_distribution<double>(low, std::nextafter(high, high + 1))(m_random);
}

void IndicatorView::scheduleNextUpdate()
{
    // The next retarget comes 80 to 200 ms from now.
    m_retarget.start(int(std::lround(uniform(0.08, 0.2) * 1000)));
}

double IndicatorView::blobProgress() const
{
    return easeInOut(double(m_clock.elapsed() - m_blobAnimStart) / double(m_blobAnimDuration));
}

IndicatorView::BlobValues IndicatorView::blobValues(int index) const
{
    const double t = blobProgress();
    const Blob &b = m_blobs[index];
    return {b.rotation.value(t), b.scale.value(t), b.stretchX.value(t)};
}

void IndicatorView::updateBlobs()
{
    // A new animation starts from wherever the running one has got to.
    const double t = blobProgress();
    for (Blob &b : m_blobs) {
        b.rotation.from = b.rotation.value(t);
        b.scale.from = b.scale.value(t);
        b.stretchX.from = b.stretchX.value(t);
    }
    // Rotation targets add up, so the blobs wander freely and may pass a full turn. Scales and
    // stretches below are drawn anew within fixed ranges and cannot drift away.
    m_blobs[0].rotation.to += uniform(-30, 30);
    m_blobs[1].rotation.to += uniform(-25, 25);
    m_blobs[2].rotation.to += uniform(-20, 20);
    m_blobs[0].scale.to = uniform(0.85, 1.2);
    m_blobs[1].scale.to = uniform(0.9, 1.15);
    m_blobs[2].scale.to = uniform(0.9, 1.1);
    m_blobs[0].stretchX.to = uniform(0.8, 1.2);
    m_blobs[1].stretchX.to = uniform(0.85, 1.15);
    m_blobs[2].stretchX.to = uniform(0.9, 1.1);
    m_blobAnimStart = m_clock.elapsed();
    // Between 150 and 350 ms, in the clock's milliseconds.
    m_blobAnimDuration = std::max<qint64>(1, std::lround(uniform(0.15, 0.35) * 1000));
    ++m_retargets;
    scheduleNextUpdate();
}

void IndicatorView::startAnimating()
{
    m_frame.start();
    // A pending retarget keeps its delay, and the processing look needs none.
    if (m_mode == IndicatorMode::recording && !m_retarget.isActive())
        scheduleNextUpdate();
}

// A hidden overlay costs nothing: the chain resumes when it is shown again.
void IndicatorView::stopAnimating()
{
    // The clock runs on while hidden, so a shown ring continues at the angle the time gives, not
    // where it stopped.
    m_frame.stop();
    m_retarget.stop();
}

void IndicatorView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    startAnimating();
}

void IndicatorView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    stopAnimating();
}

void IndicatorView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_translucent) {
        // Source mode replaces pixels along with their alpha. Blending a clear colour over them
        // would change nothing, leaving old frames behind the translucent corners. The normal mode
        // must return before anything is drawn.
        painter.setCompositionMode(QPainter::CompositionMode_Source);
        painter.fillRect(rect(), Qt::transparent);
        painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
    }
    if (m_mode == IndicatorMode::recording)
        paintRecording(painter);
    else
        paintProcessing(painter);
}

void IndicatorView::prepareLayers(qreal dpr)
{
    // All four layers are rebuilt together when the ratio changes, as on a move to another screen;
    // otherwise frames reuse them.
    if (m_layersDpr == dpr)
        return;
    m_layersDpr = dpr;
    m_blobLayers[0] = blobLayer(dpr,
                                evenStops({rgb(0.3, 0.5, 0.9, 0.85), rgb(0.2, 0.4, 0.8, 0.5),
                                           rgb(0.15, 0.3, 0.7, 0.2), rgb(0, 0, 0, 0)}),
                                38, {76, 64}, 4);
    m_blobLayers[1] = blobLayer(dpr, evenStops({rgb(0.35, 0.55, 0.95, 0.9), rgb(0.25, 0.45, 0.85, 0.5), rgb(0, 0, 0, 0)}),
                                30, {60, 50}, 3);
    m_blobLayers[2] = blobLayer(dpr, evenStops({rgb(0.4, 0.6, 1.0, 0.95), rgb(0.3, 0.5, 0.9, 0.6), rgb(0, 0, 0, 0)}),
                                22, {44, 36}, 2);
    // Ring: conic gradient clockwise from three o'clock.
    m_ringLayer = blurredLayer(dpr, 52 + 16, 2, [](QPainter &p) {
        p.scale(1, -1); // Qt's conic gradient runs anticlockwise
        QConicalGradient gradient(QPointF(0, 0), 0);
        // The first and last colours are equal, so the ring closes without a seam at three
        // o'clock.
        gradient.setStops(evenStops({rgb(1.0, 0.6, 0.2, 0.8), rgb(1.0, 0.5, 0.1, 0.4), rgb(0.9, 0.4, 0.1, 0.1),
                                     rgb(0, 0, 0, 0), rgb(1.0, 0.6, 0.2, 0.8)}));
        QPen pen(QBrush(gradient), 4, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
        pen.setMiterLimit(10);
        p.setPen(pen);
        p.setBrush(Qt::NoBrush);
        // The 4-point pen reaches 28 points from the centre and the layer 34, which leaves 6
        // points for the blur to spread.
        p.drawEllipse(QPointF(0, 0), 26, 26);
    });
}

void IndicatorView::paintRecording(QPainter &painter)
{
    paintBackground(painter);
    prepareLayers(painter.device()->devicePixelRatioF());
    for (int i = 0; i < 3; ++i) {
        // The stretch widens one axis by what it takes from the other: at scale 1, a stretchX of
        // 1.2 draws the blob 1.2 wide and 0.8 tall.
        const BlobValues b = blobValues(i);
        // Stretched, then scaled, then turned, about the centre.
        drawLayer(painter, m_blobLayers[i], b.rotation, b.scale * b.stretchX, b.scale * (2 - b.stretchX));
    }
    paintCore(painter, evenStops({rgb(0.5, 0.7, 1.0, 1.0), rgb(0.4, 0.6, 0.95, 0.6), rgb(0, 0, 0, 0)}),
              16, 1.0);
    // Last, so that the microphone stays on top of the blobs and core.
    paintMicrophone(painter);
}

void IndicatorView::paintProcessing(QPainter &painter)
{
    paintBackground(painter);
    prepareLayers(painter.device()->devicePixelRatioF());
    const double elapsed = double(m_clock.elapsed() - m_spinnerStart);
    // One turn takes 1000 ms, so 250 ms after the reset the angle is 90 degrees.
    const double rotation = std::fmod(elapsed, 1000.0) / 1000.0 * 360.0;
    // Runs from 0 to 2 in 1600 ms and is folded back after 1, so the pulse rises and falls without
    // a jump: 1.04 at 400 ms, 1.08 at 800 ms, 1.04 again at 1200 ms.
    const double phase = std::fmod(elapsed, 1600.0) / 800.0;
    const double pulse = 1.0 + 0.08 * easeInOut(phase <= 1 ? phase : 2 - phase);

    // Ring, breathing with the core.
    drawLayer(painter, m_ringLayer, rotation, pulse, pulse);

    // Arc: 70 % of a 40-point circle, clockwise from three o'clock, same angle as the ring.
    painter.save();
    painter.translate(kCentre, kCentre);
    // The gradient is set in the turned coordinates, so its colours travel with the arc. No pulse
    // is applied here: the arc keeps its radius of 20 while ring and core breathe.
    painter.rotate(rotation);
    QLinearGradient arcGradient(QPointF(-20, 0), QPointF(20, 0));
    arcGradient.setStops(evenStops({rgb(1.0, 0.7, 0.3, 1.0), rgb(1.0, 0.5, 0.2, 0.5)}));
    QPen arcPen(QBrush(arcGradient), 3, Qt::SolidLine, Qt::RoundCap, Qt::MiterJoin);
    arcPen.setMiterLimit(10);
    painter.setPen(arcPen);
    painter.setBrush(Qt::NoBrush);
    QPainterPath arc;
    arc.arcMoveTo(QRectF(-20, -20, 40, 40), 0);
    // A negative sweep runs clockwise: 252 degrees, which leaves a gap of 108.
    arc.arcTo(QRectF(-20, -20, 40, 40), 0, -0.7 * 360);
    painter.drawPath(arc);
    painter.restore();

    paintCore(painter, evenStops({rgb(1.0, 0.7, 0.4, 0.9), rgb(1.0, 0.5, 0.2, 0.5), rgb(0, 0, 0, 0)}), 18, pulse);
    paintTextBubble(painter);
}

} // namespace quillmere

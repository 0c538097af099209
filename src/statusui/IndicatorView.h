#pragma once
// The painted content of the recording indicator: the recording blobs or the processing
// spinner, animated while the widget is on screen.
#include "statusui/RecordingIndicator.h"

#include <QElapsedTimer>
#include <QImage>
#include <QTimer>
#include <QWidget>

#include <array>
#include <random>

namespace quillmere {

class IndicatorView : public QWidget {
    Q_OBJECT
public:
    explicit IndicatorView(bool translucent);

    IndicatorMode mode() const { return m_mode; }
    // Switching to another mode starts that mode's view from its initial state.
    void setMode(IndicatorMode mode);

    // One blob's animated values, as of now (tests read the initial state).
    struct BlobValues {
        double rotation;
        double scale;
        double stretchX;
    };
    BlobValues blobValues(int index) const;
    int retargetCount() const { return m_retargets; }
    // The repaint interval while on screen.
    static constexpr int kFrameIntervalMs = 33;
    int frameInterval() const { return m_frame.interval(); }
    // Whether a timer that moves or repaints the blobs is running.
    bool animates() const { return m_retarget.isActive() || m_frame.isActive(); }

protected:
    void paintEvent(QPaintEvent *event) override;
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct Animated {
        double from = 0;
        double to = 0;
        double value(double progress) const { return from + (to - from) * progress; }
    };
    struct Blob {
        Animated rotation;
        Animated scale;
        Animated stretchX;
    };

    void resetRecording();
    void resetProcessing();
    void scheduleNextUpdate();
    void updateBlobs();
    double blobProgress() const;
    double uniform(double low, double high);
    void startAnimating();
    void stopAnimating();
    void prepareLayers(qreal devicePixelRatio);
    void paintRecording(class QPainter &painter);
    void paintProcessing(class QPainter &painter);

    IndicatorMode m_mode = IndicatorMode::recording;
    bool m_translucent;
    std::array<Blob, 3> m_blobs;
    QElapsedTimer m_clock;          // runs for the life of the view
    qint64 m_blobAnimStart = 0;     // ms on m_clock
    qint64 m_blobAnimDuration = 1;  // ms
    qint64 m_spinnerStart = 0;      // ms on m_clock
    QTimer m_retarget;              // one-shot chain, 0.08 to 0.2 s
    QTimer m_frame;                 // repaint while on screen
    // The blurred layers, drawn once per pixel ratio and moved each frame.
    std::array<QImage, 3> m_blobLayers;
    QImage m_ringLayer;
    qreal m_layersDpr = 0;
    std::mt19937 m_random;
    int m_retargets = 0;
};

} // namespace quillmere

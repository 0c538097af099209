#pragma once
// The floating overlay that shows a dictation is listening (blue blobs around a microphone)
// or working (an orange spinner around a speech bubble). One shared instance; its three
// operations may be called from any thread and run, in call order, on the main thread.
#include <QObject>
#include <QList>
#include <QPointer>
#include <QRect>

#include <optional>

class QPropertyAnimation;

namespace quillmere {

class IndicatorView;

enum class IndicatorMode { recording, processing };

class RecordingIndicator : public QObject {
    Q_OBJECT
public:
    static RecordingIndicator &shared();

    void show();
    void showProcessing();
    void hide();

    // Inspection, main thread only.
    IndicatorMode currentMode() const { return m_mode; }
    // The overlay window, once a show has created it.
    QWidget *window() const;
    // Whether show and hide fade (a compositing manager runs) or are instant.
    bool fades() const;
    // Tests force the fade decision; std::nullopt goes back to asking the display.
    void setFadesOverride(std::optional<bool> fades) { m_fadesOverride = fades; }

    static constexpr int kSize = 80;
    static constexpr int kBottomMargin = 40;

    // Where the overlay goes on the screen's visible area: above the bottom centre, unless it
    // would cover one of the application's windows there (the wizard's try-it-out box at a
    // large scale); then beside that window, else in a bottom corner, else at the top centre,
    // the first of these that covers none; above the bottom centre when all would.
    static QRect placeOnScreen(const QRect &visible, const QList<QRect> &windows);
    static constexpr int kFadeInMs = 200;
    static constexpr int kFadeOutMs = 150;

private:
    RecordingIndicator();
    void presentWindow();
    void dismissWindow();
    void createWindow();
    void place();

    IndicatorMode m_mode = IndicatorMode::recording;
    QPointer<IndicatorView> m_view;
    QPointer<QPropertyAnimation> m_fade;
    std::optional<bool> m_fadesOverride;
};

} // namespace quillmere

#pragma once
// The wizard's input-access step: says what the hotkey watch and the paste need, and checks
// once a second, while the step is on screen, until the desktop offers it. Main thread only.
#include <QPointer>
#include <QTimer>
#include <QWidget>

class QVBoxLayout;

namespace quillmere {

class Desktop;
class SetupState;

class AccessibilityStepView : public QWidget {
    Q_OBJECT
public:
    static constexpr int pollIntervalMs = 1000;

    // desktop may be null (then nothing is ever granted); it must outlive the view.
    AccessibilityStepView(SetupState &state, const Desktop *desktop, QWidget *parent = nullptr);

    // The poll timer, while it runs.
    const QTimer *pollTimer() const { return m_pollTimer; }

    // The request button's action: asks the desktop again; the poll notices the change.
    void requestAccessibility();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void startPolling();
    void pollPermission();
    void stopPolling();
    void redraw();

    SetupState &m_state;
    const Desktop *m_desktop;
    QPointer<QTimer> m_pollTimer;
    QVBoxLayout *m_status = nullptr;
};

} // namespace quillmere

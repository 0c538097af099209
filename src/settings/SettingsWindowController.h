#pragma once
// Controller of the Settings window: builds the window on demand, brings it forward,
// and forgets it when it closes. Main thread only.
#include <QObject>
#include <QPointer>
#include <QWidget>


namespace quillmere {

class ModelsFeature;
struct Platform;
class SettingsFeature;

class SettingsWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 600;
    static constexpr int kHeight = 450;

    // Creates no window.
    // platform must outlive the controller.
    SettingsWindowController(SettingsFeature &settings, ModelsFeature &models, const Platform &platform,
                             QObject *parent = nullptr);
    ~SettingsWindowController() override;

    // Shows the window, creating it when there is none (or it is hidden), centred, in
    // front and active; an open window (also a minimised one) is re-centred and raised.
    void showWindow();

    // The open window, if any.
    QWidget *window() const { return m_window; }
    SettingsFeature &settings() const { return m_settings; }
    ModelsFeature &models() const { return m_models; }
    const Platform &platform() const { return m_platform; }

private:
    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    const Platform &m_platform;
    QPointer<QWidget> m_window;
};

} // namespace quillmere

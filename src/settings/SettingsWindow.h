#pragma once
// The settings window's content: a sidebar of the five tabs and the detail area with the
// selected tab's pane, built afresh on every selection. Main thread only.
#include "settings/SettingsPanes.h"
#include "settings/SettingsTab.h"

#include <QPointer>
#include <QWidget>

class QListWidget;
class QListWidgetItem;
class QRect;
class QStyleOptionViewItem;
class QVBoxLayout;

namespace quillmere {

// How the sidebar's entry is drawn in the given rectangle: its symbol beside its label.
QStyleOptionViewItem sidebarItemOption(const QListWidget *sidebar, const QListWidgetItem *item, const QRect &rect);

class SettingsWindow final : public QWidget {
    Q_OBJECT
public:
    static constexpr int minimumWidth = 600;
    static constexpr int minimumHeight = 450;
    static constexpr int sidebarMinimumWidth = 150;

    // Opens on speechModels. The context's parts must outlive the window.
    explicit SettingsWindow(PaneContext context, QWidget *parent = nullptr);

    SettingsTab selectedTab() const { return m_selectedTab; }
    // Selects the tab in the sidebar, which builds its pane (again, when already selected).
    void selectTab(SettingsTab tab);
    // The pane on show.
    QWidget *detail() const { return m_detail; }
    QListWidget *sidebar() const { return m_sidebar; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void showPane(SettingsTab tab);
    // Sizes the sidebar and its entries to the labels at the current font.
    void fitSidebar();

    PaneContext m_context;
    SettingsTab m_selectedTab = SettingsTab::speechModels;
    QListWidget *m_sidebar = nullptr;
    QVBoxLayout *m_detailLayout = nullptr;
    QPointer<QWidget> m_detail;
};

} // namespace quillmere

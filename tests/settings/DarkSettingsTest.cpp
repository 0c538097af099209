// The settings window under a dark palette and a larger font, as a dark desktop theme sets
// them: every pane rendered, the sidebar's symbols plainly visible on the dark ground, and no
// button cut off where the pane cannot be scrolled to it.
#include "PaneFixture.h"
#include "settings/SettingsTab.h"
#include "settings/SettingsWindow.h"
#include "settings/SettingsWindowController.h"

#include <QAbstractScrollArea>
#include <QListWidget>
#include <QScrollBar>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

namespace {

// The part of the window in which the widget can show: its scroll area's viewport, else the
// window; and whether that area scrolls sideways to what lies beyond.
struct Room {
    QRect visible;
    bool scrollsSideways = false;
};

Room roomOf(QWidget *widget)
{
    QWidget *window = widget->window();
    for (QWidget *up = widget->parentWidget(); up && up != window; up = up->parentWidget()) {
        if (auto *area = qobject_cast<QAbstractScrollArea *>(up))
            return {QRect(area->viewport()->mapTo(window, QPoint()), area->viewport()->size()),
                    area->horizontalScrollBar()->isVisible()};
    }
    return {window->rect(), false};
}

QString fileName(SettingsTab tab)
{
    return rawValue(tab).toLower().replace(QLatin1Char(' '), QLatin1Char('-'));
}

} // namespace

TEST(DarkSettings, EveryPaneReadsOnADarkPaletteWithALargerFontAndFitsOrScrolls)
{
    DarkLook dark;
    PaneFixture f;
    f.markWhisperDownloaded(QStringLiteral("tiny"));
    f.build();
    SettingsWindowController controller(*f.settings, *f.models, f.platform);
    controller.showWindow();
    settle();
    auto *window = qobject_cast<SettingsWindow *>(controller.window());
    ASSERT_NE(window, nullptr);

    auto *sidebar = child<QListWidget>(window, QStringLiteral("sidebar"));
    const QColor sidebarGround = sidebar->palette().color(QPalette::Base);
    for (int i = 0; i < sidebar->count(); ++i) {
        SCOPED_TRACE(sidebar->item(i)->text().toStdString());
        const QImage symbol = sidebar->item(i)->icon().pixmap(18, QIcon::Normal).toImage();
        EXPECT_GE(drawnContrast(symbol, sidebarGround), 3.0) << "the symbol shows on the sidebar";
    }

    for (const SettingsTab tab : allSettingsTabs()) {
        SCOPED_TRACE(rawValue(tab).toStdString());
        window->selectTab(tab);
        settle();
        screenshot(window, QStringLiteral("settings-dark-") + fileName(tab));
        QWidget *detail = child<QWidget>(window, QStringLiteral("detailArea"));
        for (QAbstractButton *button : detail->findChildren<QAbstractButton *>()) {
            if (!button->isVisibleTo(window))
                continue;
            const QRect place(button->mapTo(window, QPoint()), button->size());
            const Room room = roomOf(button);
            EXPECT_TRUE(room.visible.contains(place) || room.scrollsSideways)
                << button->objectName().toStdString() << " \"" << button->text().toStdString()
                << "\" is cut off with no way to scroll to it";
            EXPECT_GE(button->width(), button->sizeHint().width()) << button->text().toStdString() << " is squeezed";
        }
    }
}

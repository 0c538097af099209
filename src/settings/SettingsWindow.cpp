#include "settings/SettingsWindow.h"

#include "configuration/SettingsFeature.h"
#include "ui/ErrorCaption.h"
#include "ui/FocusRing.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QEvent>
#include <QListWidget>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QVBoxLayout>

namespace quillmere {

SettingsWindow::SettingsWindow(PaneContext context, QWidget *parent) : QWidget(parent), m_context(context)
{
    setMinimumSize(minimumWidth, minimumHeight);
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_sidebar = new QListWidget;
    m_sidebar->setObjectName(QStringLiteral("sidebar"));
    m_sidebar->setSelectionMode(QAbstractItemView::SingleSelection);
    m_sidebar->setIconSize(QSize(18, 18));
    m_sidebar->setFrameShape(QFrame::NoFrame);
    m_sidebar->setSpacing(1);
    m_sidebar->setStyleSheet(QStringLiteral("QListWidget { padding: 6px 4px; } QListWidget::item { padding-left: 6px; }"));
    // The sidebar sits on a slightly darker ground than the detail, as sidebars do.
    QPalette sidebarPalette = m_sidebar->palette();
    sidebarPalette.setColor(QPalette::Base, palette().color(QPalette::Window).darker(104));
    m_sidebar->setPalette(sidebarPalette);
    for (const SettingsTab tab : allSettingsTabs()) {
        // Accent on the sidebar's ground, the highlighted text's colour on the selection.
        QIcon icon = style::symbolIcon(iconName(tab), style::Color::accent);
        const QIcon selected = style::symbolIcon(iconName(tab), palette().color(QPalette::HighlightedText));
        for (const QSize &size : selected.availableSizes())
            icon.addPixmap(selected.pixmap(size), QIcon::Selected);
        m_sidebar->addItem(new QListWidgetItem(icon, rawValue(tab)));
    }
    fitSidebar();
    layout->addWidget(m_sidebar);

    auto *line = new QFrame;
    line->setFrameShape(QFrame::VLine);
    line->setFrameShadow(QFrame::Plain);
    QPalette linePalette = line->palette();
    QColor lineColor = linePalette.color(QPalette::WindowText);
    lineColor.setAlphaF(0.15);
    linePalette.setColor(QPalette::WindowText, lineColor);
    line->setPalette(linePalette);
    layout->addWidget(line);

    auto *detailArea = new QWidget;
    detailArea->setObjectName(QStringLiteral("detailArea"));
    m_detailLayout = new QVBoxLayout(detailArea);
    m_detailLayout->setContentsMargins(0, 0, 0, 0);
    // Above every pane while the stored settings could not be read at this start, or a write
    // of them failed.
    {
        auto *band = new QWidget;
        auto *bandLayout = new QVBoxLayout(band);
        bandLayout->setContentsMargins(20, 12, 20, 0);
        auto *caption = new ErrorCaption(QStringLiteral("unreadableSettings"));
        bandLayout->addWidget(caption);
        m_detailLayout->addWidget(band);
        auto show = [band, caption, &settings = m_context.settings] {
            caption->setMessage(settings.storeNotice());
            band->setVisible(!settings.storeNotice().isEmpty());
        };
        show();
        connect(&m_context.settings, &SettingsFeature::storeNoticeChanged, band, show);
    }
    layout->addWidget(detailArea, 1);

    connect(m_sidebar, &QListWidget::currentRowChanged, this, [this](int row) {
        const QList<SettingsTab> tabs = allSettingsTabs();
        if (row >= 0 && row < tabs.size())
            showPane(tabs.at(row));
    });
    m_sidebar->setCurrentRow(0);
}

QStyleOptionViewItem sidebarItemOption(const QListWidget *sidebar, const QListWidgetItem *item, const QRect &rect)
{
    QStyleOptionViewItem option;
    option.initFrom(sidebar->viewport());
    option.rect = rect;
    option.features = QStyleOptionViewItem::HasDisplay | QStyleOptionViewItem::HasDecoration;
    option.text = item->text();
    option.icon = item->icon();
    option.decorationSize = sidebar->iconSize();
    option.decorationPosition = QStyleOptionViewItem::Left;
    option.displayAlignment = Qt::AlignLeft | Qt::AlignVCenter;
    option.font = sidebar->font();
    option.fontMetrics = QFontMetrics(option.font);
    return option;
}

void SettingsWindow::fitSidebar()
{
    // Each entry a line of the user's font high (at least 30), the sidebar as wide as the
    // widest label takes beside its symbol: at least the default width, and at most 180
    // unless a label needs more.
    m_sidebar->ensurePolished();
    const QFontMetrics metrics(m_sidebar->font());
    int widest = 0;
    for (int i = 0; i < m_sidebar->count(); ++i) {
        QListWidgetItem *item = m_sidebar->item(i);
        item->setSizeHint(QSize(0, qMax(30, metrics.height() + 10)));
        // What the entry keeps beside its text: the symbol and the padding before it, the
        // text's margins after it.
        const QStyleOptionViewItem option = sidebarItemOption(m_sidebar, item, QRect(0, 0, 1000, 30));
        const int textMargin = m_sidebar->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, &option, m_sidebar) + 1;
        const int beside =
            m_sidebar->style()->subElementRect(QStyle::SE_ItemViewItemText, &option, m_sidebar).left() + 2 * textMargin;
        widest = qMax(widest, metrics.horizontalAdvance(item->text()) + beside);
    }
    // The style sheet's padding of the list, its frame and a little room.
    const int width = qMax(int(sidebarMinimumWidth), widest + 2 * (4 + m_sidebar->frameWidth()) + 4);
    m_sidebar->setMinimumWidth(width);
    m_sidebar->setMaximumWidth(qMax(180, width));
}

void SettingsWindow::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::FontChange && m_sidebar)
        fitSidebar();
}

void SettingsWindow::selectTab(SettingsTab tab)
{
    const int row = int(allSettingsTabs().indexOf(tab));
    if (row == m_sidebar->currentRow())
        showPane(tab);
    else
        m_sidebar->setCurrentRow(row);
}

void SettingsWindow::showPane(SettingsTab tab)
{
    m_selectedTab = tab;
    // The old pane goes now, so its timers and captures stop before the new one starts.
    delete m_detail.data();
    QWidget *pane = buildPane(tab, m_context);
    m_detailLayout->addWidget(pane);
    pane->show(); // now, so that it can take the focus
    m_detail = pane;
    // The pane's first control takes the focus, unless the user is going through the sidebar.
    if (!m_sidebar->hasFocus())
        style::focusFirstTabStop(pane);
}

} // namespace quillmere

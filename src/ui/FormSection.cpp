/*
 * Builds the parts of a grouped form: a page layout with wide gaps, and sections made of a
 * headline above a painted box whose inner layout the caller fills.
 */
#include "ui/FormSection.h"

#include "ui/Style.h"

#include <QPainter>
#include <QLabel>
#include <QPalette>
#include <QVBoxLayout>

namespace quillmere {

namespace {

// The rounded box on the form's ground, with a faint edge.
class SectionBox final : public QWidget {
public:
    SectionBox() { setObjectName(QStringLiteral("formSectionBox")); }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QColor edge = palette().color(QPalette::WindowText);
        edge.setAlphaF(0.12);
        painter.setPen(QPen(edge, 1));
        painter.setBrush(palette().color(QPalette::Base));
        // Moved in by half a pixel, the 1 px edge falls on whole pixels and is not clipped.
        painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
    }
};

} // namespace

// The section comes back without a parent, so the caller must put it into a layout or own it. The
// layout in *rows belongs to the box and goes with it.
QWidget *formSection(const QString &title, QVBoxLayout **rows)
{
    auto *section = new QWidget;
    auto *layout = new QVBoxLayout(section);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(6);
    QLabel *header = style::label(title, style::TextStyle::headline);
    header->setContentsMargins(4, 0, 0, 0);
    layout->addWidget(header);

    auto *box = new SectionBox;
    auto *inner = new QVBoxLayout(box);
    inner->setContentsMargins(12, 10, 12, 10);
    inner->setSpacing(8);
    layout->addWidget(box);
    *rows = inner;
    return section;
}

// The layout is installed on the page at once, so the page must not have one yet.
QVBoxLayout *formPage(QWidget *page)
{
    auto *layout = new QVBoxLayout(page);
    layout->setContentsMargins(style::defaultMargin, style::defaultMargin, style::defaultMargin, style::defaultMargin);
    layout->setSpacing(18);
    return layout;
}

} // namespace quillmere

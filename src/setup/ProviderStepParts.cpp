/*
 * Builds the labelled picker row and the 400-wide provider box, and raises the box's height once
 * its sections are filled. The row and the box are created without a parent, so the caller has to
 * place them in a layout that owns them.
 */
#include "setup/ProviderStepParts.h"

#include "ui/Style.h"

#include <QComboBox>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace quillmere::setup_parts {

QWidget *pickerRow(const QString &title, QComboBox *picker, int maxWidth)
{
    auto *row = new QWidget;
    row->setMaximumWidth(maxWidth);
    // Capped by maxWidth so the minimum cannot exceed the maximum: 350 gives 260, 200 gives 200.
    row->setMinimumWidth(qMin(maxWidth, 260));
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(style::label(title, style::TextStyle::body));
    layout->addWidget(picker, 1);
    return row;
}

QGroupBox *providerBox(int minHeight)
{
    auto *box = new QGroupBox;
    box->setObjectName(QStringLiteral("providerBox"));
    box->setMaximumWidth(400);
    box->setMinimumWidth(400);
    box->setMinimumHeight(minHeight);
    auto *content = new QVBoxLayout(box);
    content->setSpacing(12);
    content->setContentsMargins(12, 12, 12, 12);
    return box;
}

void keepTallestSection(QGroupBox *box)
{
    int tallest = 0;
    for (QWidget *section : box->findChildren<QWidget *>(QString(), Qt::FindDirectChildrenOnly))
        tallest = qMax(tallest, section->sizeHint().height());
    const QMargins margins = box->layout()->contentsMargins();
    // The minimum never drops: a tallest hint of 300 with margins of 12 and 12 gives 324, but an
    // earlier minimum of 340 stays.
    box->setMinimumHeight(qMax(box->minimumHeight(), tallest + margins.top() + margins.bottom()));
}

} // namespace quillmere::setup_parts

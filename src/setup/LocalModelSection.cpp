#include "setup/LocalModelSection.h"

#include "setup/StepParts.h"
#include "ui/BusyIndicator.h"
#include "ui/Style.h"

#include <QLabel>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

LocalModelSection::LocalModelSection(const QString &caption, QWidget *parent) : QWidget(parent)
{
    auto *column = new QVBoxLayout(this);
    column->setSpacing(12);
    column->setContentsMargins(0, 0, 0, 0);
    QLabel *title = style::label(caption, TextStyle::caption, Color::secondary);
    title->setAlignment(Qt::AlignCenter);
    title->setWordWrap(true);
    column->addWidget(title);

    m_loading = new QWidget;
    m_loading->setObjectName(QStringLiteral("loadingModel"));
    auto *loading = new QVBoxLayout(m_loading);
    loading->setSpacing(8);
    loading->setContentsMargins(0, 0, 0, 0);
    loading->addWidget(new BusyIndicator(26), 0, Qt::AlignHCenter);
    loading->addWidget(style::label(QStringLiteral("Loading model..."), TextStyle::caption, Color::secondary), 0,
                       Qt::AlignHCenter);
    column->addWidget(m_loading);

    m_rows = new QVBoxLayout;
    m_rows->setSpacing(6);
    column->addLayout(m_rows);
    column->addStretch(1);
}

bool LocalModelSection::isShowingLoading() const
{
    return !m_loading->isHidden();
}

void LocalModelSection::display(bool loading, const QList<ModelRowState> &rows)
{
    m_loading->setVisible(loading);
    bool sameModels = rows.size() == m_rowViews.size();
    for (qsizetype i = 0; sameModels && i < rows.size(); ++i)
        sameModels = m_rowViews.at(i)->state().id == rows.at(i).id;
    if (!sameModels) {
        clearLayout(m_rows);
        m_rowViews.clear();
        for (const ModelRowState &data : rows) {
            const QString id = data.id;
            // The step owns the choice: no deletion here.
            auto *row = new ModelRow(QStringLiteral("modelRow:") + id, [this, id] { emit rowClicked(id); },
                                     [this, id] { emit downloadRequested(id); }, {});
            row->layout()->setContentsMargins(4, 2, 4, 2); // room for the focus ring
            m_rows->addWidget(row);
            m_rowViews.append(row);
        }
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_rowViews.at(i)->setState(rows.at(i));
        m_rowViews.at(i)->setVisible(!loading);
    }
}

} // namespace quillmere

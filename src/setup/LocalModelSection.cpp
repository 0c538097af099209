#include "setup/LocalModelSection.h"

#include "settings/ModelRow.h"
#include "setup/StepParts.h"
#include "ui/BusyIndicator.h"
#include "ui/ErrorCaption.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QToolButton>
#include <QVBoxLayout>

namespace quillmere {

using namespace setup_parts;
using style::Color;
using style::TextStyle;

namespace {
constexpr int markSide = 18;
}

ModelRowView::ModelRowView(QWidget *parent) : QWidget(parent)
{
    setCursor(Qt::PointingHandCursor);
    auto *row = new QHBoxLayout(this);
    row->setContentsMargins(0, 2, 0, 2);
    row->setSpacing(12);
    m_mark = new QLabel;
    m_mark->setObjectName(QStringLiteral("mark"));
    row->addWidget(m_mark);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_name = style::label(QString(), TextStyle::body);
    m_name->setObjectName(QStringLiteral("name"));
    texts->addWidget(m_name);
    texts->addWidget(modelRowStatusLine(m_progress, m_downloadError));
    m_progress->setObjectName(QStringLiteral("progress"));
    row->addLayout(texts, 1);

    m_size = style::label(QString(), TextStyle::caption, Color::secondary);
    m_size->setObjectName(QStringLiteral("size"));
    row->addWidget(m_size);

    m_spinner = new BusyIndicator(16);
    m_spinner->setObjectName(QStringLiteral("downloading"));
    row->addWidget(m_spinner);
    m_done = symbolImage(QStringLiteral("checkmark.circle.fill"), markSide, Color::green);
    m_done->setObjectName(QStringLiteral("downloaded"));
    row->addWidget(m_done);
    m_download = new QToolButton;
    m_download->setObjectName(QStringLiteral("download"));
    m_download->setAutoRaise(true);
    m_download->setIcon(style::symbolIcon(QStringLiteral("arrow.down.circle"), Color::accent));
    m_download->setIconSize(QSize(markSide, markSide));
    m_download->setToolTip(QStringLiteral("Download"));
    m_download->setAccessibleName(QStringLiteral("Download"));
    row->addWidget(m_download);
    connect(m_download, &QToolButton::clicked, this, [this] { emit downloadRequested(m_data.id); });
}

void ModelRowView::setData(const ModelRowData &data)
{
    m_data = data;
    const bool unloadable = data.isMarked && !data.loadFailure.isEmpty();
    if (unloadable)
        setSymbol(m_mark, QString::fromLatin1(loadFailureSymbol), markSide, Color::orange);
    else
        setSymbol(m_mark, data.isMarked ? QStringLiteral("checkmark.circle.fill") : QStringLiteral("circle"), markSide,
                  data.isMarked ? Color::accent : Color::secondary, data.isDownloaded ? 1.0 : 0.3);
    m_name->setText(data.name);
    QFont font = style::font(TextStyle::body);
    font.setWeight(data.isMarked ? QFont::Medium : QFont::Normal);
    m_name->setFont(font);
    m_progress->setVisible(data.isDownloading);
    m_progress->setValue(int(qBound(0.0, data.fraction, 1.0) * 1000));
    m_downloadError->setMessage(unloadable ? modelLoadFailureText(data.loadFailure) : data.downloadFailure);
    m_size->setText(data.sizeText);
    m_spinner->setVisible(data.isDownloading);
    m_done->setVisible(!data.isDownloading && data.isDownloaded);
    m_download->setVisible(!data.isDownloading && !data.isDownloaded);
}

void ModelRowView::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit clicked(m_data.id);
}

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

void LocalModelSection::display(bool loading, const QList<ModelRowData> &rows)
{
    m_loading->setVisible(loading);
    bool sameModels = rows.size() == m_rowViews.size();
    for (qsizetype i = 0; sameModels && i < rows.size(); ++i)
        sameModels = m_rowViews.at(i)->data().id == rows.at(i).id;
    if (!sameModels) {
        clearLayout(m_rows);
        m_rowViews.clear();
        for (qsizetype i = 0; i < rows.size(); ++i) {
            auto *view = new ModelRowView;
            connect(view, &ModelRowView::clicked, this, &LocalModelSection::rowClicked);
            connect(view, &ModelRowView::downloadRequested, this, &LocalModelSection::downloadRequested);
            m_rows->addWidget(view);
            m_rowViews.append(view);
        }
    }
    for (qsizetype i = 0; i < rows.size(); ++i) {
        m_rowViews.at(i)->setData(rows.at(i));
        m_rowViews.at(i)->setVisible(!loading);
    }
}

} // namespace quillmere

/*
 * Shows one model as a row that can be chosen, downloaded or deleted, drawn from a single state
 * value. setState() stores the state and derives every label, icon and visibility from it; the row
 * never changes the state itself but reports clicks and keys through the three callbacks. Whether
 * deletion is offered is decided in removable(), which the button, its label and the request
 * itself all ask.
 */
#include "ui/ModelRow.h"

#include "ui/BusyIndicator.h"
#include "ui/ConfirmDeletion.h"
#include "ui/ErrorCaption.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProgressBar>
#include <QVBoxLayout>

#include <algorithm>

namespace quillmere {

// The prefix tells a load failure from a download failure, which the same caption shows in its own
// words.
QString modelLoadFailureText(const QString &message)
{
    return QStringLiteral("Could not be loaded: ") + message;
}

// Each callback may be empty. Without onRemove the row offers no deletion, and the button serves
// only as a check mark.
ModelRow::ModelRow(const QString &objectName, std::function<void()> onSelect, std::function<void()> onDownload,
                   std::function<void()> onRemove, QWidget *parent)
    : QWidget(parent), m_onSelect(std::move(onSelect)), m_onDownload(std::move(onDownload)), m_onRemove(std::move(onRemove))
{
    setObjectName(objectName);
    setFocusPolicy(Qt::StrongFocus);
    setAccessibleDescription(QStringLiteral("Space or Return chooses the model"));
    auto *layout = new QHBoxLayout(this);
    layout->setContentsMargins(8, 4, 8, 4);
    layout->setSpacing(12);

    m_mark = new QLabel;
    m_mark->setObjectName(QStringLiteral("statusMark"));
    m_mark->setFixedSize(18, 18);
    layout->addWidget(m_mark);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto *nameLine = new QHBoxLayout;
    nameLine->setSpacing(6);
    m_name = style::label(QString(), style::TextStyle::body);
    m_name->setObjectName(QStringLiteral("name"));
    m_loadSpinner = new BusyIndicator(12);
    m_loadSpinner->setObjectName(QStringLiteral("loadSpinner"));
    nameLine->addWidget(m_name);
    nameLine->addWidget(m_loadSpinner);
    nameLine->addStretch(1);
    texts->addLayout(nameLine);
    // Under the name only what shows: the download's bar, or the red caption wrapped whole
    // (the row grows to it). Without either the name sits in the row's middle.
    m_progress = new QProgressBar;
    m_progress->setObjectName(QStringLiteral("downloadProgress"));
    // Steps of a tenth of a percent; setState() scales the fraction to match.
    m_progress->setRange(0, 1000);
    m_progress->setTextVisible(false);
    m_progress->setFixedHeight(6);
    texts->addWidget(m_progress);
    m_downloadError = new ErrorCaption(QStringLiteral("downloadError")); // the cause comes first, the path last
    texts->addWidget(m_downloadError);
    layout->addLayout(texts, 1);

    m_size = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_size->setObjectName(QStringLiteral("size"));
    layout->addWidget(m_size);

    m_downloadSpinner = new BusyIndicator(16);
    m_downloadSpinner->setObjectName(QStringLiteral("downloadSpinner"));
    m_remove = new SymbolButton(QStringLiteral("remove"), 18);
    m_remove->setFadesWhenDisabled(false); // the active model keeps its green mark
    // Without deletion the check mark is only a mark: a click on it is a click on the row.
    m_remove->setAttribute(Qt::WA_TransparentForMouseEvents, !m_onRemove);
    if (!m_onRemove)
        m_remove->setFocusPolicy(Qt::NoFocus); // nothing to press: no stop for Tab either
    m_download = new SymbolButton(QStringLiteral("download"), 18);
    m_download->setSymbol(QStringLiteral("arrow.down.circle"), style::Color::accent);
    m_download->setToolTip(QStringLiteral("Download"));
    layout->addWidget(m_downloadSpinner);
    layout->addWidget(m_remove);
    layout->addWidget(m_download);
    connect(m_remove, &SymbolButton::hoverChanged, this, &ModelRow::refreshRemoveLabel);
    connect(m_remove, &SymbolButton::focusChanged, this, &ModelRow::refreshRemoveLabel);
    connect(m_remove, &QToolButton::clicked, this, &ModelRow::requestRemoval);
    connect(m_download, &QToolButton::clicked, this, [this] {
        if (m_onDownload)
            m_onDownload();
    });

    m_state.name = QStringLiteral("\x01"); // forces the first setState to draw
    // Sends an empty state through the usual path, so that icons and visibility are set before the
    // owner gives the first real one.
    setState({});
}

// Clicks and keys both end here, so the test for whether the model can be chosen is made once.
void ModelRow::handleTap()
{
    if (canSelect() && m_onSelect)
        m_onSelect();
}

// Passing removable() also means that m_onRemove is not empty when it is handed on.
void ModelRow::requestRemoval()
{
    if (!removable())
        return;
    confirmDeletion(this, QStringLiteral("Delete %1?").arg(m_state.name),
                    QStringLiteral("This will remove the model from disk."), m_onRemove);
}

void ModelRow::mouseReleaseEvent(QMouseEvent *event)
{
    QWidget::mouseReleaseEvent(event);
    // The row that was pressed also gets the release when the pointer has left it; letting go
    // outside chooses nothing.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        handleTap();
}

void ModelRow::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Space:
    case Qt::Key_Return:
    case Qt::Key_Enter:
        // A key held down chooses once; its repeats are still accepted below.
        if (event->isAutoRepeat())
            break;
        handleTap();
        break;
    case Qt::Key_Up:
    case Qt::Key_Down: {
        // The rows beside this one, top to bottom.
        QList<ModelRow *> rows;
        // Only rows that share this row's direct parent are found, so arrows do not cross into
        // another list.
        if (parentWidget())
            rows = parentWidget()->findChildren<ModelRow *>(Qt::FindDirectChildrenOnly);
        rows.removeIf([](const ModelRow *row) { return !row->isVisible(); });
        // Children come in the order they were added, which need not be the order on screen.
        std::sort(rows.begin(), rows.end(), [](const ModelRow *a, const ModelRow *b) { return a->y() < b->y(); });
        // From the second of three rows, index 1, Up gives 0 and Down gives 2. From the first, Up
        // gives -1 and the focus stays.
        const qsizetype at = rows.indexOf(this) + (event->key() == Qt::Key_Up ? -1 : 1);
        if (at >= 0 && at < rows.size())
            rows.at(at)->setFocus(Qt::OtherFocusReason);
        break;
    }
    default: QWidget::keyPressEvent(event); return;
    }
    // Accepted even at the ends of the list, so an arrow key there does not go on to the parent
    // and scroll it.
    event->accept();
}

void ModelRow::setState(const ModelRowState &state)
{
    if (state == m_state)
        return;
    // Stored before anything is drawn, because removable() and refreshRemoveLabel() below read
    // m_state, not the argument.
    m_state = state;
    const bool unloadable = !state.loadFailure.isEmpty();
    m_markSymbol = unloadable ? QString::fromLatin1(loadFailureSymbol) : style::statusSymbol(state.isActive);
    m_markOpacity = state.isDownloaded ? 1.0 : 0.3;
    // A load failure outranks being active: an active model that failed is orange, not the accent
    // colour.
    const style::Color markColor =
        unloadable ? style::Color::orange : state.isActive ? style::Color::accent : style::Color::secondary;
    const QIcon mark = style::symbolIcon(m_markSymbol, markColor, m_markOpacity);
    // Rendered for the screen's pixel ratio, so the mark stays sharp on dense displays.
    m_mark->setPixmap(mark.pixmap(QSize(18, 18), devicePixelRatioF()));

    m_name->setText(state.name);
    QFont nameFont = style::font(style::TextStyle::body);
    nameFont.setWeight(state.isActive ? QFont::DemiBold : QFont::Normal);
    m_name->setFont(nameFont);
    m_loadSpinner->setVisible(state.isActive && state.isLoading);
    m_progress->setVisible(state.isDownloading);
    // Clamped before scaling: 0.5 gives 500, and 1.2 gives 1000 rather than a value outside the
    // bar's range, which it would ignore.
    m_progress->setValue(int(qBound(0.0, state.downloadProgress, 1.0) * 1000));
    // One caption for both failures, the load failure first; with neither, the empty text clears
    // it.
    m_downloadError->setMessage(unloadable ? modelLoadFailureText(state.loadFailure) : state.downloadFailure);
    m_size->setText(state.sizeText);

    // Exactly one of the three shows: the spinner while downloading, else the check mark for a
    // model on disk, else the download button.
    m_downloadSpinner->setVisible(state.isDownloading);
    m_remove->setVisible(!state.isDownloading && state.isDownloaded);
    m_remove->setEnabled(removable());
    m_download->setVisible(!state.isDownloading && !state.isDownloaded);
    refreshRemoveLabel();
    setCursor(canSelect() ? Qt::PointingHandCursor : Qt::ArrowCursor);
}

// An active model that loaded gives false, the same model with a load failure gives true, and one
// not on disk gives false.
bool ModelRow::removable() const
{
    // The active model stays, unless it failed to load: then its files are what is broken.
    return m_onRemove && m_state.isDownloaded && (!m_state.isActive || !m_state.loadFailure.isEmpty());
}

// Runs on hover and focus changes as well as on a new state, so it reads the button afresh each
// time.
void ModelRow::refreshRemoveLabel()
{
    // Under the pointer or with the keyboard focus, the check mark shows what a press does.
    const bool deletable = (m_remove->isHovered() || m_remove->hasFocus()) && removable();
    m_remove->setSymbol(deletable ? QStringLiteral("trash") : QStringLiteral("checkmark.circle.fill"),
                        deletable ? style::Color::red : style::Color::green);
    m_remove->setToolTip(removable() ? QStringLiteral("Delete") : QString());
}

} // namespace quillmere

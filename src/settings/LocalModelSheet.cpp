/*
 * Builds one row per model when the dialog is constructed, then keeps those rows current by
 * copying the repository's state into them. Row clicks go through m_access to select and load,
 * download or remove a model; the repository's change signals lead back to refresh, which fills in
 * each row's whole state again. The sheet itself remembers only which downloads it started and
 * which were refused, and refresh merges both into the row's failure text. Closing is left to
 * m_onDone.
 */
#include "settings/LocalModelSheet.h"

#include "ui/ModelRow.h"
#include "ui/SheetLayout.h"
#include "ui/Style.h"
#include "ui/SymbolButton.h"

#include <QCommandLinkButton>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

LocalModelSheet::LocalModelSheet(const QString &title, LocalModelsAccess access, std::function<void()> openFolder,
                                 std::function<void()> onDone, QWidget *parent)
    : QDialog(parent), m_access(std::move(access)), m_onDone(std::move(onDone))
{
    setObjectName(QStringLiteral("localModelSheet"));
    const SheetLayout parts = buildSheetLayout(this, title, 400, 400);
    connect(parts.close, &QToolButton::clicked, this, [this] { m_onDone(); });

    QFormLayout *modelSection = addFormSection(parts.form, QStringLiteral("Model"));
    for (const LocalModelEntry &entry : m_access.models()) {
        // The row's callbacks run long after this loop, so they capture their own copy of the id
        // and not the entry.
        const QString id = entry.id;
        auto *row = new ModelRow(QStringLiteral("modelRow:") + id, [this, id] { selectModel(id); },
                                 [this, id] { startDownload(id); }, [this, id] { removeModel(id); });
        modelSection->addRow(row);
        m_rows.insert(id, row);
    }

    QFormLayout *folderSection = addFormSection(parts.form);
    auto *folderLine = new QWidget;
    auto *folderLayout = new QHBoxLayout(folderLine);
    folderLayout->setContentsMargins(0, 0, 0, 0);
    folderLayout->addStretch(1);
    auto *showFolder = new QPushButton(QStringLiteral("Show in File Manager"));
    showFolder->setObjectName(QStringLiteral("showFolder"));
    showFolder->setFlat(true);
    showFolder->setCursor(Qt::PointingHandCursor);
    // A QPushButton in a dialog is auto-default unless told otherwise, so Return could open the
    // folder.
    showFolder->setAutoDefault(false);
    style::setTextColor(showFolder, style::Color::accent);
    folderLayout->addWidget(showFolder);
    folderSection->addRow(folderLine);
    connect(showFolder, &QPushButton::clicked, this, [openFolder = std::move(openFolder)] {
        if (openFolder)
            openFolder();
    });
    parts.form->addStretch(1);

    parts.footer->addStretch(1);
    QPushButton *done = footerButton(QStringLiteral("Done"), QStringLiteral("done"), ButtonStyle::prominent);
    parts.footer->addWidget(done);
    connect(done, &QPushButton::clicked, this, [this] { m_onDone(); });

    ModelRepositoryBase *repository = m_access.repository;
    connect(repository, &ModelRepositoryBase::modelsChanged, this, &LocalModelSheet::refresh);
    connect(repository, &ModelRepositoryBase::downloadStateChanged, this, &LocalModelSheet::refresh);
    connect(repository, &ModelRepositoryBase::loadingStateChanged, this, &LocalModelSheet::refresh);
    // The signals report only later changes, so the rows need this first fill.
    refresh();
}

void LocalModelSheet::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    if (m_access.lookAtDisk)
        m_access.lookAtDisk();
}

void LocalModelSheet::refresh()
{
    const ModelDownloadState &download = m_access.repository->downloadState();
    const bool loading = m_access.repository->loadingState().isLoading();
    for (const LocalModelEntry &entry : m_access.models()) {
        // Rows are made only in the constructor; a model that turns up later has none and is
        // skipped.
        ModelRow *row = m_rows.value(entry.id);
        if (!row)
            continue;
        ModelRowState state;
        state.id = entry.id;
        state.name = entry.name;
        state.sizeText = entry.sizeText;
        state.isDownloaded = entry.isDownloaded;
        state.isActive = entry.isActive;
        // A download belongs to one model: while A downloads, only row A gets true here. The
        // loading flag on the next line goes to every row alike.
        state.isDownloading = download.isDownloading() && download.modelId() == entry.id;
        state.isLoading = loading;
        state.downloadProgress = download.isDownloading() ? download.progress().fractionCompleted : 0.0;
        // A failure is this sheet's to show only when the sheet ran that download; a refused
        // one (another download runs, an unknown model) is kept here.
        state.downloadFailure = m_downloadsStarted.contains(entry.id) ? download.failureOf(entry.id) : QString();
        if (state.downloadFailure.isEmpty())
            state.downloadFailure = m_refusals.value(entry.id);
        state.loadFailure = m_access.repository->loadingState().failureOf(entry.id);
        // Because the loading flag is common to all rows, nothing can be chosen until a running
        // load ends. A downloaded, inactive model with no load running gives true.
        state.selectable = state.isDownloaded && !state.isActive && !state.isLoading;
        row->setState(state);
    }
}

void LocalModelSheet::selectModel(const QString &id)
{
    // loadActiveModel takes no id, so the selection has to come first. With no failure callback a
    // failed load is only logged here; the row gets its text from the loading state in refresh.
    m_access.select(id);
    runThen(m_access.loadActiveModel(), nullptr, {});
}

void LocalModelSheet::startDownload(const QString &id)
{
    // A failure shows in the model's row: a failed download through the repository's
    // download state, a refused one (another download runs, an unknown model) from here.
    m_downloadsStarted.insert(id);
    // Forgets the refusal of an earlier try, and the refresh takes it off the row before the new
    // attempt begins.
    m_refusals.remove(id);
    refresh();
    runThen(m_access.download(id), this, {}, [this, id](const QString &message) {
        // When the repository has recorded this same message, refresh already reads it from there.
        // Any other message is kept here, or the row could not show it.
        if (m_access.repository->downloadState().failureOf(id) != message) {
            m_refusals.insert(id, message);
            refresh();
        }
    });
}

void LocalModelSheet::removeModel(const QString &id)
{
    try {
        m_access.remove(id);
    } catch (const std::exception &) {
        // The row keeps its state.
    }
}

void LocalModelSheet::reject()
{
    // QDialog::reject is not called, so the dialog stays open until m_onDone deals with it.
    m_onDone();
}

} // namespace quillmere

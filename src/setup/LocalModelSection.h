#pragma once
// The on-device model list of the speech and correction steps: a caption, then one row per
// registry model (selection mark, name, download progress, size, and a check mark, spinner
// or download button), or "Loading model..." while the repository loads. Main thread only.
#include "ui/ModelRow.h"

#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <optional>

class QVBoxLayout;

namespace quillmere {

// The rows of a repository with one model marked (a click on any row is the step's to
// judge); download failures only of the models in startedHere (the view's own downloads),
// and a load failure only on the marked one.
template <typename Repository>
QList<ModelRowState> modelRows(const Repository &repository, const std::optional<QString> &markedId,
                               const QSet<QString> &startedHere)
{
    QList<ModelRowState> rows;
    const auto &download = repository.downloadState();
    for (const auto &status : repository.models()) {
        ModelRowState row;
        row.id = status.spec.id;
        row.name = status.spec.name;
        row.sizeText = status.spec.formattedSize();
        row.isDownloaded = status.isDownloaded;
        row.isActive = markedId && *markedId == status.spec.id;
        row.isDownloading = download.isDownloading() && download.modelId() == status.spec.id;
        row.downloadProgress = row.isDownloading ? download.progress().fractionCompleted : 0;
        row.downloadFailure = startedHere.contains(status.spec.id) ? download.failureOf(status.spec.id) : QString();
        row.loadFailure = row.isActive ? repository.loadingState().failureOf(status.spec.id) : QString();
        row.selectable = true;
        rows.append(row);
    }
    return rows;
}

class LocalModelSection : public QWidget {
    Q_OBJECT
public:
    LocalModelSection(const QString &caption, QWidget *parent = nullptr);

    // Shows "Loading model..." in place of the rows, or the rows (kept and updated in place
    // while the list keeps its models).
    void display(bool loading, const QList<ModelRowState> &rows);
    QList<ModelRow *> rows() const { return m_rowViews; }
    bool isShowingLoading() const;

signals:
    void rowClicked(const QString &id);
    void downloadRequested(const QString &id);

private:
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_loading = nullptr;
    QList<ModelRow *> m_rowViews;
};

} // namespace quillmere

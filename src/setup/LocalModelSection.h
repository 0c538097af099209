#pragma once
// The on-device model list of the speech and correction steps: a caption, then one row per
// registry model (selection mark, name, download progress, size, and a check mark, spinner
// or download button), or "Loading model..." while the repository loads. Main thread only.
#include <QList>
#include <QSet>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class QLabel;
class QProgressBar;
class QToolButton;
class QVBoxLayout;

namespace quillmere {

class BusyIndicator;
class ErrorCaption;

// What one row shows.
struct ModelRowData {
    QString id;
    QString name;
    QString sizeText;
    bool isDownloaded = false;
    bool isMarked = false;
    bool isDownloading = false;
    double fraction = 0; // of the running download, 0 to 1
    QString downloadFailure; // why this model's last download failed, else empty
    QString loadFailure;     // why this model, the active one, could not be loaded, else empty

    friend bool operator==(const ModelRowData &, const ModelRowData &) = default;
};

// The rows of a repository with one model marked; download failures only of the models in
// startedHere (the view's own downloads).
template <typename Repository>
QList<ModelRowData> modelRows(const Repository &repository, const std::optional<QString> &markedId,
                              const QSet<QString> &startedHere)
{
    QList<ModelRowData> rows;
    const auto &download = repository.downloadState();
    for (const auto &status : repository.models()) {
        ModelRowData row;
        row.id = status.spec.id;
        row.name = status.spec.name;
        row.sizeText = status.spec.formattedSize();
        row.isDownloaded = status.isDownloaded;
        row.isMarked = markedId && *markedId == status.spec.id;
        row.isDownloading = download.isDownloading() && download.modelId() == status.spec.id;
        row.fraction = row.isDownloading ? download.progress().fractionCompleted : 0;
        row.downloadFailure = startedHere.contains(status.spec.id) ? download.failureOf(status.spec.id) : QString();
        row.loadFailure = repository.loadingState().failureOf(status.spec.id);
        rows.append(row);
    }
    return rows;
}

class ModelRowView : public QWidget {
    Q_OBJECT
public:
    explicit ModelRowView(QWidget *parent = nullptr);
    void setData(const ModelRowData &data);
    const ModelRowData &data() const { return m_data; }

signals:
    void clicked(const QString &id);
    void downloadRequested(const QString &id);

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;

private:
    ModelRowData m_data;
    QLabel *m_mark = nullptr;
    QLabel *m_name = nullptr;
    QProgressBar *m_progress = nullptr;
    ErrorCaption *m_downloadError = nullptr;
    QLabel *m_size = nullptr;
    BusyIndicator *m_spinner = nullptr;
    QLabel *m_done = nullptr;
    QToolButton *m_download = nullptr;
};

class LocalModelSection : public QWidget {
    Q_OBJECT
public:
    LocalModelSection(const QString &caption, QWidget *parent = nullptr);

    // Shows "Loading model..." in place of the rows, or the rows (kept and updated in place
    // while the list keeps its models).
    void display(bool loading, const QList<ModelRowData> &rows);
    QList<ModelRowView *> rows() const { return m_rowViews; }
    bool isShowingLoading() const;

signals:
    void rowClicked(const QString &id);
    void downloadRequested(const QString &id);

private:
    QVBoxLayout *m_rows = nullptr;
    QWidget *m_loading = nullptr;
    QList<ModelRowView *> m_rowViews;
};

} // namespace quillmere

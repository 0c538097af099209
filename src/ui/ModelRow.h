#pragma once
// One on-device model in a list of models (a local model sheet, the wizard's model
// section): status mark, name (a spinner beside the active one while the repository loads),
// under it a progress bar while it downloads or why its download or load failed (as many
// lines as that takes; nothing under the name otherwise), its size, and the trailing control: spinner while
// downloading, a check mark once downloaded (turning into a delete button under the pointer
// where the row offers deletion), else a download button. A click on the row chooses the
// model when the row's state says it can, and so do Space and Return while the row has the
// focus; the up and down arrows move the focus to the row above or below. Updated in place
// as the repository changes.
#include <QWidget>

#include <functional>

class QLabel;
class QProgressBar;

namespace quillmere {

class BusyIndicator;
class ErrorCaption;
class SymbolButton;

struct ModelRowState {
    QString id;
    QString name;
    QString sizeText;
    bool isDownloaded = false;
    bool isActive = false;
    bool isDownloading = false;  // this model is being downloaded
    bool isLoading = false;      // the repository loads a model (whichever)
    double downloadProgress = 0; // 0 to 1
    QString downloadFailure;     // why this model's last download failed, else empty
    QString loadFailure;         // why this active model could not be loaded, else empty
    bool selectable = false;     // a click on the row chooses the model

    bool operator==(const ModelRowState &) const = default;
};

// What a model row says of a model that could not be loaded, and its mark then.
QString modelLoadFailureText(const QString &message);
inline constexpr const char *loadFailureSymbol = "exclamationmark.triangle.fill";

class ModelRow final : public QWidget {
    Q_OBJECT
public:
    // The callbacks must outlive the row; onRemove runs after the user confirmed, and a row
    // without one offers no deletion.
    ModelRow(const QString &objectName, std::function<void()> onSelect, std::function<void()> onDownload,
             std::function<void()> onRemove, QWidget *parent = nullptr);

    void setState(const ModelRowState &state);
    const ModelRowState &state() const { return m_state; }

    bool canSelect() const { return m_state.selectable; }
    // Offers deletion, downloaded, and not active unless it failed to load.
    bool removable() const;
    // What the row does on a click: choose the model when it can.
    void handleTap();
    // The delete question for a removable model; nothing otherwise.
    void requestRemoval();

    QLabel *statusMark() const { return m_mark; }
    qreal statusOpacity() const { return m_markOpacity; }
    const QString &statusMarkSymbol() const { return m_markSymbol; }
    SymbolButton *removeButton() const { return m_remove; }
    SymbolButton *downloadButton() const { return m_download; }
    BusyIndicator *downloadSpinner() const { return m_downloadSpinner; }
    BusyIndicator *loadSpinner() const { return m_loadSpinner; }
    QProgressBar *progressBar() const { return m_progress; }
    ErrorCaption *downloadError() const { return m_downloadError; }

protected:
    void mouseReleaseEvent(QMouseEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void refreshRemoveLabel();

    std::function<void()> m_onSelect;
    std::function<void()> m_onDownload;
    std::function<void()> m_onRemove;
    ModelRowState m_state;
    QLabel *m_mark = nullptr;
    QString m_markSymbol;
    qreal m_markOpacity = 1.0;
    QLabel *m_name = nullptr;
    BusyIndicator *m_loadSpinner = nullptr;
    QProgressBar *m_progress = nullptr;
    ErrorCaption *m_downloadError = nullptr;
    QLabel *m_size = nullptr;
    BusyIndicator *m_downloadSpinner = nullptr;
    SymbolButton *m_remove = nullptr;
    SymbolButton *m_download = nullptr;
};

} // namespace quillmere

#pragma once
// The sheet of an on-device provider: every registry model of one repository with its
// state, to download, choose (and load), and delete when not active (or when it failed to
// load), and a button that opens the models folder. It follows the repository and changes
// nothing in the provider configuration. Main thread only.
#include "settings/LocalModels.h"

#include <QDialog>
#include <QHash>
#include <QSet>

#include <functional>

class QVBoxLayout;

namespace quillmere {

class ModelRow;

class LocalModelSheet : public QDialog {
    Q_OBJECT
public:
    // openFolder shows the models folder in the file manager. onDone: the close button,
    // "Done" and Escape.
    LocalModelSheet(const QString &title, LocalModelsAccess access, std::function<void()> openFolder,
                    std::function<void()> onDone, QWidget *parent = nullptr);

    ModelRow *row(const QString &id) const { return m_rows.value(id); }

    void reject() override;

protected:
    // The rows say what is on disk now: a model deleted or added meanwhile shows so.
    void showEvent(QShowEvent *event) override;

private:
    void refresh();
    void selectModel(const QString &id);
    void startDownload(const QString &id);
    void removeModel(const QString &id);

    LocalModelsAccess m_access;
    std::function<void()> m_onDone;
    QHash<QString, ModelRow *> m_rows;
    // The models whose download this sheet started: only their failures are its to show.
    QSet<QString> m_downloadsStarted;
    QHash<QString, QString> m_refusals; // model id -> why its download was refused
};

} // namespace quillmere

#pragma once
// One provider in a models pane's list: the status button that makes it active (a spinner
// while it sets up), its name and subtitle, the edit button and, for remote providers, the
// delete button behind a confirmation. Updated in place as the stores change.
#include <QWidget>

#include <functional>

class QLabel;
class QHBoxLayout;

namespace quillmere {

class BusyIndicator;
class SymbolButton;

struct ProviderRowState {
    QString name;
    QString subtitle;
    bool isActive = false;
    bool isConfigured = false; // may be made active
    bool isLoading = false;    // a spinner replaces the status button
    bool isDisabled = false;   // every button disabled
    bool canDelete = false;

    bool operator==(const ProviderRowState &) const = default;
};

class ProviderRow final : public QWidget {
    Q_OBJECT
public:
    // onDelete empty: no delete button. The callbacks must outlive the row.
    ProviderRow(const QString &objectName, std::function<void()> onActivate, std::function<void()> onEdit,
                std::function<void()> onDelete, QWidget *parent = nullptr);

    void setState(const ProviderRowState &state);
    const ProviderRowState &state() const { return m_state; }

    SymbolButton *statusButton() const { return m_status; }
    SymbolButton *editButton() const { return m_edit; }
    SymbolButton *deleteButton() const { return m_delete; } // null without onDelete
    BusyIndicator *spinner() const { return m_spinner; }

private:
    void requestDeletion();

    std::function<void()> m_onActivate;
    std::function<void()> m_onEdit;
    std::function<void()> m_onDelete;
    ProviderRowState m_state;
    SymbolButton *m_status = nullptr;
    BusyIndicator *m_spinner = nullptr;
    QLabel *m_name = nullptr;
    QLabel *m_subtitle = nullptr;
    SymbolButton *m_edit = nullptr;
    SymbolButton *m_delete = nullptr;
};

} // namespace quillmere

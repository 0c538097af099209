#pragma once
// The wizard's last page: a checklist of the requirements as the wizard last evaluated them
// and of the chosen providers as the settings hold them, and the key to hold. Changes nothing.
#include "setup/SetupState.h"

#include <QList>
#include <QWidget>

class QLabel;
class QVBoxLayout;

namespace quillmere {

class SettingsFeature;

// One line of the checklist: a green check mark or an empty circle, and the text.
class CheckmarkRow : public QWidget {
    Q_OBJECT
public:
    CheckmarkRow(const QString &text, bool isComplete, QWidget *parent = nullptr);
    QString text() const { return m_text; }
    bool isComplete() const { return m_isComplete; }

private:
    QString m_text;
    bool m_isComplete;
};

class ReadyStepView : public QWidget {
    Q_OBJECT
public:
    struct SummaryRow {
        QString text;
        bool isComplete;
        friend bool operator==(const SummaryRow &, const SummaryRow &) = default;
    };

    // Follows the settings while shown; the requirement flags change only through
    // setRequirements.
    ReadyStepView(const RequirementsStatus &requirements, SettingsFeature &settings, QWidget *parent = nullptr);

    void setRequirements(const RequirementsStatus &requirements);

    // "Not configured", the on-device label, or the remote provider's name ("Remote" when gone).
    static QString speechProviderLabel(const SettingsFeature &settings);
    // "Disabled" unless correction is on with a provider; then the on-device label or the
    // remote provider's name ("Remote" when gone).
    static QString correctionLabel(const SettingsFeature &settings);
    // The five checklist rows, in order.
    static QList<SummaryRow> summaryRows(const RequirementsStatus &requirements, const SettingsFeature &settings);

private:
    void redraw();

    RequirementsStatus m_requirements;
    SettingsFeature &m_settings;
    QVBoxLayout *m_checklist = nullptr;
    QLabel *m_footer = nullptr;
};

} // namespace quillmere

#pragma once
// The models panes over real stores: settings and models over a temporary folder, the
// session keyring (items removed again afterwards), and helpers that drive the widgets as
// a user does.
#include "configuration/KeychainStore.h"
#include "UiTestSupport.h"
#include "settings/ProviderRow.h"
#include "settings/ProvidersPane.h"
#include "settings/RemoteProviderSheet.h"
#include "statusui/ShellFixture.h"
#include "ui/SymbolButton.h"

#include <QComboBox>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>
#include <QToolButton>

#include <memory>

namespace quillmere::test {

// The real keyring for lookups and removals; every store fails.
class RefusingSecretStore final : public SecretStore {
public:
    explicit RefusingSecretStore(std::shared_ptr<SecretStore> real) : m_real(std::move(real)) {}
    SecretLookup lookup(const QString &service, const QString &account) override
    {
        return m_real->lookup(service, account);
    }
    void clear(const QString &service, const QString &account) override { m_real->clear(service, account); }
    int store(const QString &, const QString &, const QByteArray &) override { return 5; }

private:
    std::shared_ptr<SecretStore> m_real;
};

// The shell's stores and fake platform (whose desktop records the folders it opens); API
// keys go to the session keyring.
struct PaneFixture : ShellFixture {
    QStringList accountsUsed; // removed from the keyring at the end

    ~PaneFixture()
    {
        for (const QString &account : accountsUsed)
            KeychainStore::remove(account);
    }

    std::optional<QString> storedKey(const QString &account)
    {
        accountsUsed.append(account);
        return KeychainStore::load(account);
    }
    void storeKey(const QString &key, const QString &account)
    {
        accountsUsed.append(account);
        KeychainStore::save(key, account);
    }
};

#define REQUIRE_KEYRING()                                                                                    \
    if (!quillmere::test::keyringAvailable())                                                                \
    GTEST_SKIP() << "needs the session keyring that scripts/test starts"

// Chooses the add menu's item with that title.
inline void chooseAddMenuItem(ProvidersPane &pane, const QString &title)
{
    QMenu *menu = pane.addMenuButton()->menu();
    ASSERT_NE(menu, nullptr);
    for (QAction *action : menu->actions()) {
        if (action->text() == title) {
            ASSERT_TRUE(action->isEnabled()) << title.toStdString();
            action->trigger();
            settle();
            return;
        }
    }
    FAIL() << "no menu item " << title.toStdString();
}

inline QAction *addMenuAction(ProvidersPane &pane, const QString &title)
{
    for (QAction *action : pane.addMenuButton()->menu()->actions())
        if (action->text() == title)
            return action;
    return nullptr;
}

// Types text into a field as keystrokes (each one an edit).
inline void typeInto(QLineEdit *field, const QString &text)
{
    ASSERT_NE(field, nullptr);
    field->setFocus();
    QTest::keyClicks(field, text);
}

// Gives the field the input focus, its window activated first, as the user's click does.
inline void focusField(QWidget *field)
{
    ASSERT_NE(field, nullptr);
    field->window()->activateWindow();
    ASSERT_TRUE(windowActive(field));
    field->setFocus(Qt::MouseFocusReason);
    ASSERT_TRUE(waitUntil([&] { return field->hasFocus(); }));
}

// Empties a field with one edit, as select-all and delete do.
inline void clearField(QLineEdit *field)
{
    field->setFocus();
    field->selectAll();
    QTest::keyClick(field, Qt::Key_Delete);
}

// Picks the picker entry carrying the model id, as the user does.
inline void pickModel(RemoteProviderSheet *sheet, const QString &id)
{
    QComboBox *picker = sheet->modelPicker();
    ASSERT_TRUE(picker->isVisible()) << "the picker shows";
    const int index = picker->findData(id);
    ASSERT_GE(index, 0) << id.toStdString();
    picker->setCurrentIndex(index);
    Q_EMIT picker->activated(index);
}

// Opens the add sheet of the menu item and types the endpoint (in place of the default)
// and then the key, as keystrokes.
inline RemoteProviderSheet *openFilledAddSheet(ProvidersPane &pane, const QString &menuTitle, const QString &endpoint,
                                               const QString &key)
{
    chooseAddMenuItem(pane, menuTitle);
    auto *sheet = dynamic_cast<RemoteProviderSheet *>(pane.addSheet());
    EXPECT_NE(sheet, nullptr);
    if (!sheet)
        return nullptr;
    clearField(sheet->endpointField());
    typeInto(sheet->endpointField(), endpoint);
    QTest::keyClick(sheet->endpointField(), Qt::Key_Return); // its editing ends
    typeInto(sheet->keyField(), key);
    return sheet;
}

inline QStringList pickerEntries(RemoteProviderSheet *sheet)
{
    QStringList entries;
    for (int i = 0; i < sheet->modelPicker()->count(); ++i)
        entries.append(sheet->modelPicker()->itemText(i));
    return entries;
}

// Waits until the edit sheet has read its stored key.
inline bool keyRead(RemoteProviderSheet *sheet)
{
    return sheet && waitUntil([&] { return !sheet->isReadingKey(); });
}

// Waits until the listing has ended (none due, none running).
inline bool listingSettled(RemoteProviderSheet *sheet, std::chrono::milliseconds limit = std::chrono::seconds(10))
{
    if (!keyRead(sheet))
        return false;
    return waitUntil([&] { return !sheet->listing().isListingDue() && !sheet->listing().isLoading(); }, limit);
}

inline QString rowSubtitle(ProviderRow *row)
{
    return row->state().subtitle;
}

// A remote row's subtitle once the keyring has answered for its key.
inline QString settledSubtitle(ProvidersPane &pane, const QString &id)
{
    const auto subtitle = [&] {
        ProviderRow *row = pane.row(id);
        return row ? row->state().subtitle : QString();
    };
    EXPECT_TRUE(waitUntil([&] { return !subtitle().endsWith(QStringLiteral("Reading the keyring\u2026")); }));
    return subtitle();
}

} // namespace quillmere::test

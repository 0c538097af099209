#include "ui/ConfirmDeletion.h"

#include <QGridLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QCoreApplication>
#include <QTimer>

namespace quillmere {

QMessageBox *confirmDeletion(QWidget *parent, const QString &title, const QString &message,
                             std::function<void()> onDelete)
{
    auto *box = new QMessageBox(parent ? parent->window() : nullptr);
    box->setObjectName(QStringLiteral("confirmDeletion"));
    box->setIcon(QMessageBox::Warning);
    box->setWindowTitle(title);
    box->setText(title);
    box->setInformativeText(message);
    // The title names a provider or a model: the name shows as typed, never as markup, and
    // a long one wraps.
    box->setTextFormat(Qt::PlainText);
    if (auto *text = box->findChild<QLabel *>(QStringLiteral("qt_msgbox_label")))
        text->setWordWrap(true);
    box->setWindowModality(Qt::WindowModal);
    box->setAttribute(Qt::WA_DeleteOnClose);
    QPushButton *remove = box->addButton(QStringLiteral("Delete"), QMessageBox::DestructiveRole);
    remove->setObjectName(QStringLiteral("delete"));
    QPushButton *cancel = box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    cancel->setObjectName(QStringLiteral("cancel"));
    box->setDefaultButton(cancel);
    box->setEscapeButton(cancel);
    // Runs after the box has closed, and only while the asking widget still exists: the
    // deletion may well destroy the widget (and so the box's parent).
    QPointer<QWidget> asker(parent);
    QObject::connect(box, &QMessageBox::buttonClicked, box, [remove, asker, onDelete = std::move(onDelete)](QAbstractButton *clicked) {
        if (clicked != remove || !onDelete)
            return;
        QTimer::singleShot(0, QCoreApplication::instance(), [asker, onDelete] {
            if (asker)
                onDelete();
        });
    });
    // Room for the title and message on one or two lines each.
    if (auto *grid = qobject_cast<QGridLayout *>(box->layout()))
        grid->addItem(new QSpacerItem(320, 0, QSizePolicy::Minimum, QSizePolicy::Fixed), grid->rowCount(), 0, 1,
                      grid->columnCount());
    box->open();
    return box;
}

} // namespace quillmere

#pragma once
// The confirmation every deletion goes through: a window-modal question with "Delete" (the
// destructive choice) and "Cancel" (the rejecting one). Main thread only.
#include <QString>

#include <functional>

class QMessageBox;
class QWidget;

namespace quillmere {

// Opens the question over parent's window and returns at once; onDelete runs only when the
// user picks "Delete", after the box has closed and while parent still exists. The box
// belongs to parent's window and deletes itself when it closes. Its object name is
// "confirmDeletion".
QMessageBox *confirmDeletion(QWidget *parent, const QString &title, const QString &message,
                             std::function<void()> onDelete);

} // namespace quillmere

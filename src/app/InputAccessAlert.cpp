#include "app/InputAccessAlert.h"

#include <QMessageBox>
#include <QPushButton>

namespace quillmere {

void showInputAccessAlert(const QString &problem, const std::function<void()> &openSettings)
{
    QMessageBox alert;
    alert.setObjectName(QStringLiteral("inputAccessAlert"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QStringLiteral("Accessibility Access Required"));
    QString text = QStringLiteral("Quillmere needs input access to detect the hotkey and paste: an X11 session whose "
                                  "X server offers the XInput 2.2 and XTest extensions.");
    if (!problem.isEmpty())
        text += QStringLiteral("\n\n") + problem;
    alert.setInformativeText(text);
    alert.setTextFormat(Qt::PlainText);
    QPushButton *open = openSettings ? alert.addButton(QStringLiteral("Open System Settings"), QMessageBox::AcceptRole)
                                     : nullptr;
    alert.addButton(open ? QStringLiteral("Cancel") : QStringLiteral("OK"), QMessageBox::RejectRole);
    alert.exec();
    if (open && alert.clickedButton() == open)
        openSettings();
}

} // namespace quillmere

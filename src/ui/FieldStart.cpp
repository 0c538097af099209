#include "ui/FieldStart.h"

#include <QApplication>
#include <QFocusEvent>
#include <QLineEdit>
#include <QPointer>

namespace quillmere::style {

namespace {

class FieldStart final : public QObject {
public:
    using QObject::QObject;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        const QEvent::Type type = event->type();
        if (type != QEvent::Polish && type != QEvent::FocusOut)
            return false;
        auto *field = qobject_cast<QLineEdit *>(watched);
        if (!field)
            return false;
        if (type == QEvent::Polish) {
            if (!field->property(watchedProperty).toBool()) {
                field->setProperty(watchedProperty, true);
                // Set by the program (setText clears the modified flag), not typed: keys go on
                // where the cursor is.
                connect(field, &QLineEdit::textChanged, field, [field] {
                    if (!field->hasFocus() && !field->isModified())
                        field->setCursorPosition(0);
                });
                if (!field->hasFocus())
                    field->setCursorPosition(0);
            }
            return false;
        }
        // A menu or a completer over the field keeps its place: the user goes on there.
        if (static_cast<QFocusEvent *>(event)->reason() != Qt::PopupFocusReason)
            field->setCursorPosition(0);
        return false;
    }

private:
    static constexpr char watchedProperty[] = "quillmereShowsStartUnfocused";
};

QPointer<FieldStart> &instance()
{
    static QPointer<FieldStart> filter;
    return filter;
}

} // namespace

void showFieldStartsWhenUnfocused()
{
    if (instance())
        return;
    instance() = new FieldStart(qApp);
    qApp->installEventFilter(instance());
}

} // namespace quillmere::style

#pragma once
// The frame every settings sheet shares: a header with the title and a close button, a
// divider, a grouped form, a divider and a footer of buttons.
#include <QString>

class QDialog;
class QFormLayout;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;
class QWidget;

namespace quillmere {

class SymbolButton;

struct SheetLayout {
    QLabel *title = nullptr;
    SymbolButton *close = nullptr;
    QVBoxLayout *form = nullptr;   // sections go here (addFormSection)
    QHBoxLayout *footer = nullptr; // buttons go here
};

// Lays out the sheet (fixed size, window-modal over its parent's window) and returns its
// parts. The close button does nothing until connected.
SheetLayout buildSheetLayout(QDialog *sheet, const QString &title, int width, int height);

// A grouped section of the form with an optional header; its rows go into the returned
// form layout (label and field per row).
QFormLayout *addFormSection(QVBoxLayout *form, const QString &header = {});

// Footer buttons: bordered, or prominent (the default button, in the accent colour), or
// destructive (red text).
enum class ButtonStyle { bordered, prominent, destructive };
QPushButton *footerButton(const QString &text, const QString &objectName, ButtonStyle style);

} // namespace quillmere

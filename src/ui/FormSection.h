#pragma once
// A section of a grouped form: its title above a rounded box that holds the section's rows.
#include <QString>

class QLayout;
class QVBoxLayout;
class QWidget;

namespace quillmere {

// The section widget; its rows go into *rows.
QWidget *formSection(const QString &title, QVBoxLayout **rows);

// A page of grouped-form sections with the default padding; sections are added in order and
// the rest of the height stays empty.
QVBoxLayout *formPage(QWidget *page);

} // namespace quillmere

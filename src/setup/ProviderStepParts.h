#pragma once
// What the speech and correction steps share: their tighter column, the labelled picker,
// the provider box, the model marked on entry, and storing a new provider's key before
// anything else changes. Main thread only.
#include <QList>
#include <QString>

#include <optional>

class QComboBox;
class QGroupBox;
class QLabel;
class QWidget;

namespace quillmere::setup_parts {

// The speech, correction and shortcut steps hold more than the window's height allows at
// the roomy spacing of the other steps.
constexpr int tallStepSpacing = 12;
constexpr int tallStepMargin = 20;
constexpr int tallStepSymbol = 44;

// "title" and the picker side by side, at most maxWidth wide.
QWidget *pickerRow(const QString &title, QComboBox *picker, int maxWidth);
// A group box without a title, at most 400 wide, at least minHeight high, its content in a
// column with spacing 12.
QGroupBox *providerBox(int minHeight);
// Raises the box's minimum height to its tallest section (shown or not), so that switching
// providers does not move the page. Call once the sections are filled.
void keepTallestSection(QGroupBox *box);

// The model a list marks on entry: the active one, else the first downloaded, else the first.
template <typename Status>
std::optional<QString> markedModel(const QList<Status> &models)
{
    for (const Status &status : models)
        if (status.isActive)
            return status.spec.id;
    for (const Status &status : models)
        if (status.isDownloaded)
            return status.spec.id;
    if (!models.isEmpty())
        return models.first().spec.id;
    return std::nullopt;
}

// Whether the first status with that id is downloaded.
template <typename Status>
bool isDownloaded(const QList<Status> &models, const QString &id)
{
    for (const Status &status : models)
        if (status.spec.id == id)
            return status.isDownloaded;
    return false;
}

} // namespace quillmere::setup_parts

#pragma once
// The desktop's selections: the clipboard (CLIPBOARD) and the primary selection (PRIMARY).
// Main thread only.
#include <QObject>
#include <QString>

#include <chrono>
#include <memory>
#include <optional>

class QMimeData;

namespace quillmere {

enum class Selection { clipboard, primary };

class Clipboard : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;
    // A copy of the selection's content: its text formats and images up to a size cap, taken
    // within the time budget; formats the owner does not deliver in time are left out. Null
    // when the selection holds nothing (or nothing arrived in time).
    virtual std::unique_ptr<QMimeData> save(Selection selection, std::chrono::milliseconds budget) = 0;
    // Replaces the selection's content with the plain text; this process owns it after.
    virtual void setText(Selection selection, const QString &text) = 0;
    // Puts saved content back; null clears the selection.
    virtual void restore(Selection selection, std::unique_ptr<QMimeData> content) = 0;
    // Whether the selection still holds what this process put there last.
    virtual bool ownsContent(Selection selection) const = 0;
    // The selection's plain text now, whoever owns it; none when it holds no text or the
    // owner does not answer within the budget.
    virtual std::optional<QString> text(Selection selection, std::chrono::milliseconds budget) = 0;

signals:
    // The focused window fetched the content of a selection this process owns.
    void contentFetched(quillmere::Selection selection);
};

} // namespace quillmere

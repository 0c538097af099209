#pragma once
// The red caption that tells why something failed, often in a service's own words: plain
// text, wrapped whole at the width it gets, as many lines as it takes (never cut, nothing
// of it only in a tooltip). A new message scrolls into view in the scroll area that holds
// the caption. Used by the sheets, the panes and the wizard's steps. Main thread only.
#include <QLabel>
#include <QStringList>

namespace quillmere {

class ErrorCaption final : public QLabel {
    Q_OBJECT
public:
    // Shows only while it has a message.
    explicit ErrorCaption(const QString &objectName, QWidget *parent = nullptr);

    // The whole message; empty clears the caption.
    void setMessage(const QString &message);
    // Keeps room for this many lines, shown or not, so that a short message moves nothing;
    // a longer one still grows the caption.
    void setReservedLines(int lines);
    // The lines as drawn at the current width.
    QStringList shownLines() const { return linesFor(contentsRect().width()); }
    // One line's height: the font's whole ascent and descent, never less than its spacing.
    int lineHeight() const;

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

private:
    // The text wrapped at word boundaries (anywhere within a word too long for a line).
    QStringList linesFor(int width) const;
    void bringIntoView();

    int m_reservedLines = 0;

protected:
    void paintEvent(QPaintEvent *event) override;
};

} // namespace quillmere

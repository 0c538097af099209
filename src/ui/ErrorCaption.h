#pragma once
// The red caption that tells why something failed, often in a service's own words (a whole
// error page at times): plain text, at most a few lines at the width it gets, the last one
// cut with an ellipsis when more follows; the whole text is in its tooltip. Used by the
// sheets and the wizard's steps. Main thread only.
#include <QLabel>
#include <QStringList>

namespace quillmere {

class ErrorCaption final : public QLabel {
    Q_OBJECT
public:
    // keepsRoom: the caption is always there and always as high as its lines at the most, so
    // that nothing moves when a message comes or goes; otherwise it shows only with one.
    explicit ErrorCaption(const QString &objectName, int maxLines = 3, bool keepsRoom = false,
                          QWidget *parent = nullptr);

    int maxLines() const { return m_maxLines; }

    // The whole message; empty clears the caption.
    void setMessage(const QString &message);
    // The lines as drawn at the current width.
    QStringList shownLines() const { return linesFor(contentsRect().width()); }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    // One line's height: the font's whole ascent and descent, never less than its spacing.
    int lineHeight() const;
    void applyHeightLimit();
    // The text wrapped at word boundaries (anywhere within a word too long for a line), at
    // most maxLines lines, the last one elided when more follows.
    QStringList linesFor(int width) const;

    int m_maxLines;
    bool m_keepsRoom;
};

} // namespace quillmere

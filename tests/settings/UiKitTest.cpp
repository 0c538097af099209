// The shared look and controls: text styles from the app font, palette colours, symbol
// icons that exist without an icon theme, the switch, the spinner, and the deletion question.
#include "UiTestSupport.h"

#include "ui/BusyIndicator.h"
#include "ui/ConfirmDeletion.h"
#include "ui/ErrorCaption.h"
#include "ui/Style.h"
#include "ui/SwitchControl.h"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>

using namespace quillmere;
using namespace quillmere::test;

TEST(Style, TextStylesScaleTheApplicationFont)
{
    // Sizes are compared with each other and with the application font, not with fixed numbers, so
    // the test holds whatever font the desktop sets.
    const qreal body = style::font(style::TextStyle::body).pointSizeF();
    EXPECT_DOUBLE_EQ(body, QApplication::font().pointSizeF());
    EXPECT_GT(style::font(style::TextStyle::largeTitle).pointSizeF(), style::font(style::TextStyle::title).pointSizeF());
    EXPECT_GT(style::font(style::TextStyle::title).pointSizeF(), body);
    EXPECT_LT(style::font(style::TextStyle::caption).pointSizeF(), body);
    // The headline is told apart by weight alone; its size is not checked here.
    EXPECT_GT(style::font(style::TextStyle::headline).weight(), QFont::Normal);
}

TEST(Style, AccentAndSecondaryFollowThePalette)
{
    EXPECT_EQ(style::color(style::Color::accent), QApplication::palette().color(QPalette::Highlight));
    const QColor secondary = style::color(style::Color::secondary);
    // Secondary is partly transparent, so what lies behind it shows through.
    EXPECT_LT(secondary.alphaF(), 1.0);
    EXPECT_NE(style::color(style::Color::red), style::color(style::Color::green));
}

TEST(Style, EverySymbolTheWindowsUseDrawsWithoutATheme)
{
    // Only the names listed here are checked, so a symbol newly used in a window has to be added.
    const QStringList symbols = {"waveform.circle", "brain", "mic", "keyboard", "waveform", "plus", "gearshape",
                                 "trash", "xmark.circle.fill", "checkmark.circle.fill", "circle", "arrow.down.circle",
                                 "exclamationmark.triangle.fill"};
    for (const QString &name : symbols) {
        const QIcon plain = style::symbolIcon(name);
        ASSERT_FALSE(plain.isNull()) << name.toStdString();
        // Tinted: every drawn pixel has the tint's colour.
        const QImage image = style::symbolIcon(name, QColor(255, 0, 0)).pixmap(24, 24).toImage();
        int drawn = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (const QColor c = image.pixelColor(x, y); c.alpha() > 200) {
                    // Only nearly opaque pixels count. The faint ones along smoothed edges are
                    // skipped, since their stored colour is less exact.
                    ++drawn;
                    EXPECT_GT(c.red(), 200) << name.toStdString();
                    EXPECT_LT(c.green(), 40) << name.toStdString();
                }
        // Without this count a blank picture would pass, because the colour checks above would
        // never run.
        EXPECT_GT(drawn, 10) << name.toStdString() << " draws something";
    }
    // An unknown name gives a null icon, not a placeholder, which is what makes the null check in
    // the loop meaningful.
    EXPECT_TRUE(style::symbolIcon(QStringLiteral("no.such.symbol")).isNull());
}

TEST(SwitchControl, TogglesByClickAndSpace)
{
    SwitchControl control(QStringLiteral("Enable"));
    control.show();
    QSignalSpy toggled(&control, &QAbstractButton::toggled);
    EXPECT_FALSE(control.isChecked());
    QTest::mouseClick(&control, Qt::LeftButton);
    EXPECT_TRUE(control.isChecked());
    control.setFocus();
    QTest::keyClick(&control, Qt::Key_Space);
    EXPECT_FALSE(control.isChecked());
    // One signal for the click (on) and one for Space (off); a control that signalled twice for
    // one input would fail here.
    ASSERT_EQ(toggled.size(), 2);
    EXPECT_EQ(control.accessibleName(), QStringLiteral("Enable"));
}

TEST(BusyIndicator, SpinsOnlyWhileShown)
{
    BusyIndicator spinner;
    EXPECT_EQ(spinner.sizeHint(), QSize(16, 16));
    // No events are processed between these steps, so showing and hiding must start and stop the
    // spinner at once.
    EXPECT_FALSE(spinner.isSpinning());
    spinner.show();
    EXPECT_TRUE(spinner.isSpinning());
    spinner.hide();
    EXPECT_FALSE(spinner.isSpinning());
}

TEST(ConfirmDeletion, DeleteIsDestructiveCancelRejectsAndOnlyDeleteActs)
{
    QWidget owner;
    owner.show();
    int deletions = 0;
    // Cancel goes first, then Delete, on the same counter: it must stay 0 after the first round
    // and reach 1 after the second.
    for (const bool confirm : {false, true}) {
        // The call returns while the question is still open, so the test can inspect the box and
        // answer it.
        QMessageBox *box = confirmDeletion(&owner, QStringLiteral("Delete \"Work\"?"),
                                           QStringLiteral("This will remove the provider and its API key."),
                                           [&] { ++deletions; });
        ASSERT_EQ(openConfirmation(), box);
        EXPECT_EQ(box->text(), QStringLiteral("Delete \"Work\"?"));
        EXPECT_EQ(box->informativeText(), QStringLiteral("This will remove the provider and its API key."));
        auto *remove = box->findChild<QPushButton *>(QStringLiteral("delete"));
        auto *cancel = box->findChild<QPushButton *>(QStringLiteral("cancel"));
        ASSERT_TRUE(remove && cancel);
        EXPECT_EQ(box->buttonRole(remove), QMessageBox::DestructiveRole);
        // Qt lets Escape press the only button with the reject role, so this role also gives the
        // keyboard a way to cancel.
        EXPECT_EQ(box->buttonRole(cancel), QMessageBox::RejectRole);
        EXPECT_EQ(remove->text(), QStringLiteral("Delete"));
        EXPECT_EQ(cancel->text(), QStringLiteral("Cancel"));
        // Taken before the answer, which closes the box.
        if (confirm)
            screenshot(box, QStringLiteral("confirm-delete-provider"));
        answerConfirmation(confirm);
        // In the Cancel round this is true at once, so it cannot catch a late deletion; the
        // settling and final count after the loop do.
        EXPECT_TRUE(waitUntil([&] { return deletions == (confirm ? 1 : 0); }));
    }
    settle();
    EXPECT_EQ(deletions, 1);
}

namespace {

// How much a drawing darkens a white image: the sum over its pixels of what they lost.
qint64 ink(const QImage &image)
{
    // 64 bits, because a 32-bit sum would overflow at about 2.8 million black pixels.
    qint64 total = 0;
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x) {
            const QColor c = image.pixelColor(x, y);
            // A white pixel adds 0, a black one 765 and a pure red one 510.
            total += 3 * 255 - c.red() - c.green() - c.blue();
        }
    return total;
}

// The text's ink drawn freely on a large white image at the scale.
qint64 freeInk(const QString &text, const QFont &font, const QColor &colour, qreal scale)
{
    const QFontMetricsF metrics(font);
    // Leaves 20 units on each side and a line height above and below, so nothing is clipped. Text
    // 100 wide and 16 high at scale 1.5 gets 140 by 48 units, or 210 by 72 pixels.
    QImage image(QSize(int(metrics.horizontalAdvance(text) + 40), int(metrics.height() * 3)) * scale,
                 QImage::Format_RGB32);
    // Lets the painter work in unscaled units while filling the scaled pixels.
    image.setDevicePixelRatio(scale);
    image.fill(Qt::white);
    QPainter painter(&image);
    painter.setFont(font);
    painter.setPen(colour);
    // The point is the baseline, which puts the text in the middle one of the three line heights.
    painter.drawText(QPointF(20, metrics.height() + metrics.ascent()), text);
    painter.end();
    return ink(image);
}

} // namespace

TEST(ErrorCaption, DrawsEveryGlyphWholeUnderscoresAndAccentsIncluded)
{
    // Descenders and underscores at the bottom of the line, accents at its top.
    const QString text = QStringLiteral("ggml-large-v3-turbo-q5_0.bin invalid_api_key \u00c9gypte jy__");
    // At 1.5 a line can end between pixels: 17 units make 25.5 pixels, where rounding could lose a
    // row.
    for (const qreal scale : {1.0, 1.5}) {
        SCOPED_TRACE(scale);
        ErrorCaption caption(QStringLiteral("caption"));
        caption.setMessage(text);
        caption.resize(QFontMetrics(caption.font()).horizontalAdvance(text) + 40, caption.heightForWidth(2000));
        // The ink comparison needs the whole text on one line, since the reference is drawn that
        // way.
        ASSERT_EQ(caption.shownLines(), QStringList{text});
        QImage drawn(caption.size() * scale, QImage::Format_RGB32);
        drawn.setDevicePixelRatio(scale);
        drawn.fill(Qt::white);
        // Empty flags leave out the window background, so the image stays white and only what the
        // caption itself paints counts as ink.
        caption.render(&drawn, QPoint(), QRegion(), QWidget::RenderFlags());
        const qint64 expected = freeInk(text, caption.font(), caption.palette().color(QPalette::WindowText), scale);
        // One percent is allowed for rendering differences: with 100000 expected, 99000 passes.
        // Only missing ink fails, extra ink does not.
        EXPECT_GE(double(ink(drawn)), 0.99 * double(expected)) << "part of a glyph is cut off";
        if (scale == 1.5) {
            caption.show();
            screenshot(&caption, QStringLiteral("caption-with-underscores"));
        }
    }
}

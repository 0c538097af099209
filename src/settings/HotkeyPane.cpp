#include "settings/HotkeyPane.h"

#include "configuration/SettingsFeature.h"
#include "platform/HotkeyLabel.h"
#include "ui/FormSection.h"
#include "ui/HotkeyRecorder.h"
#include "ui/Style.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace quillmere {

HotkeySettingsView::HotkeySettingsView(SettingsFeature &settings, QWidget *parent)
    : QWidget(parent), m_settings(settings)
{
    QVBoxLayout *page = formPage(this);
    QVBoxLayout *column = nullptr;
    page->addWidget(formSection(QStringLiteral("Recording Hotkey"), &column));
    column->setSpacing(12);

    QLabel *hint = style::label(QStringLiteral("Press modifier key(s) to set hotkey"), style::TextStyle::caption,
                                style::Color::secondary);
    hint->setObjectName(QStringLiteral("hotkeyHint"));
    column->addWidget(hint);

    m_recorder = new HotkeyRecorderView;
    m_recorder->setObjectName(QStringLiteral("hotkeyRecorder"));
    m_recorder->setFixedHeight(36);
    m_recorder->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    column->addWidget(m_recorder);
    connect(m_recorder, &HotkeyRecorderView::keyRecorded, this, [this](qint64 code, const QString &label) {
        setHotkeyCode(code);
        setDisplayText(label);
        m_isRecording = false;
    });
    connect(m_recorder, &HotkeyRecorderView::recordingChanged, this,
            [this](bool recording) { m_isRecording = recording; });

    auto *row = new QHBoxLayout;
    auto *clear = new QPushButton(QStringLiteral("Clear"));
    clear->setObjectName(QStringLiteral("clearHotkey"));
    auto *reset = new QPushButton(QStringLiteral("Reset"));
    reset->setObjectName(QStringLiteral("resetHotkey"));
    for (QPushButton *button : {clear, reset})
        button->setFocusPolicy(Qt::TabFocus);  // a click leaves the focus, and a recording, to the recorder
    connect(clear, &QPushButton::clicked, this, [this] { setHotkey(-1, hotkeyLabel(-1)); });
    connect(reset, &QPushButton::clicked, this, [this] {
        setHotkey(SettingsFeature::defaultHotkeyKeyCode, hotkeyLabel(SettingsFeature::defaultHotkeyKeyCode));
    });
    m_currentLine = style::label(QString(), style::TextStyle::caption, style::Color::secondary);
    m_currentLine->setObjectName(QStringLiteral("currentHotkey"));
    row->addWidget(clear);
    row->addWidget(reset);
    row->addStretch();
    row->addWidget(m_currentLine);
    column->addLayout(row);

    page->addStretch();
    setDisplayText(QString());
}

void HotkeySettingsView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_onScreen) {
        m_onScreen = true;
        loadHotkey();
    }
}

void HotkeySettingsView::hideEvent(QHideEvent *event)
{
    QWidget::hideEvent(event);
    m_onScreen = false;
}

void HotkeySettingsView::loadHotkey()
{
    // Loading is not a change of the key: nothing is written.
    m_hotkeyCode = m_settings.hotkeyKeyCode();
    setDisplayText(hotkeyLabel(m_settings.hotkeyKeyCode()));
}

void HotkeySettingsView::setHotkey(qint64 code, const QString &label)
{
    setHotkeyCode(code);
    m_settings.setHotkeyKeyCode(code);
    setDisplayText(label);
}

void HotkeySettingsView::setHotkeyCode(qint64 code)
{
    if (code == m_hotkeyCode)
        return;
    m_hotkeyCode = code;
    hotkeyChanged(code);
}

void HotkeySettingsView::hotkeyChanged(qint64 code)
{
    m_settings.setHotkeyKeyCode(code);
}

void HotkeySettingsView::setDisplayText(const QString &text)
{
    m_displayText = text;
    m_currentLine->setText(hotkeyCurrentLine(m_hotkeyCode, text));
}

} // namespace quillmere

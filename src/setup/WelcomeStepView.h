#pragma once
// The wizard's greeting, shown only on a first run. Changes nothing.
#include <QWidget>

namespace quillmere {

class WelcomeStepView : public QWidget {
    Q_OBJECT
public:
    explicit WelcomeStepView(QWidget *parent = nullptr);
};

} // namespace quillmere

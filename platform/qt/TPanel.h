#pragma once

#include <QFrame>

// A frame that holds other controls: a one-pixel raised bevel; it never takes the focus.
class TPanel : public QFrame {
    Q_OBJECT

public:
    explicit TPanel(QWidget* parent = nullptr);
};

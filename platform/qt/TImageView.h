#pragma once

#include <QTimer>
#include <QWidget>

#include "TImage.h"

// The window's picture view: draws its TImage model.
//
// The model is the truth for size and pixels. With auto-size the widget follows the model's size;
// with stretch the picture is scaled to the widget where the two differ. Pixel writes only mark
// the view dirty, so a handler that writes a million pixels causes one repaint when it is done,
// and a repaint converts only the pixels it exposes, clipped to the frame around the view.
class TImageView : public QWidget {
    Q_OBJECT
    Q_PROPERTY(bool AutoSize READ GetAutoSize WRITE SetAutoSize)
    Q_PROPERTY(bool Stretch READ GetStretch WRITE SetStretch)

public:
    explicit TImageView(QWidget* parent = nullptr);

    TImage& Model() noexcept { return model_; }
    const TImage& Model() const noexcept { return model_; }

    bool GetAutoSize() const noexcept { return model_.GetAutoSize(); }
    void SetAutoSize(bool autoSize) { model_.SetAutoSize(autoSize); }
    bool GetStretch() const noexcept { return model_.GetStretch(); }
    void SetStretch(bool stretch) { model_.SetStretch(stretch); }

    // Takes the model's size from the widget's, once the form description has placed it.
    void Loaded();

    // The part of the view that its parent shows: inside the parent's frame, in view coordinates.
    QRect VisibleRect() const;
    // The bitmap pixel that a point of the view shows: the same point where the picture is shown
    // 1:1, the pixel scaled to it where the picture is stretched (points off the view map to
    // pixels off the bitmap).
    QPoint BitmapPoint(QPoint viewPoint) const;

protected:
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void ModelChanged();
    bool Scaled(const TBitmap& bitmap) const noexcept;
    // Asks for `area` to be painted again once memory may have come back.
    void RepaintLater(const QRect& area);

    static constexpr int kRepaintRetryMs = 100;

    TImage model_;
    QRect unpainted_;
    QTimer repaintTimer_;
};

#pragma once

#include <functional>

#include "TCanvas.h"
#include "TPicture.h"

// A picture view without the window: its own size, how it sizes and draws its picture, and the
// picture itself. A window widget draws it and listens to OnChange.
class TImage {
public:
    explicit TImage(int width = 256, int height = 256);
    TImage(const TImage&) = delete;
    TImage& operator=(const TImage&) = delete;

    int GetWidth() const noexcept { return width_; }
    int GetHeight() const noexcept { return height_; }
    void SetSize(int width, int height);

    // With auto-size on, the view takes the size of each picture loaded into or assigned to it.
    bool GetAutoSize() const noexcept { return autoSize_; }
    void SetAutoSize(bool autoSize);
    // With stretch on, the picture is drawn scaled to the view's size where the two differ.
    bool GetStretch() const noexcept { return stretch_; }
    void SetStretch(bool stretch);

    TPicture* GetPicture() noexcept { return &picture_; }
    // Whether the view has a picture to draw: a bitmap that is not empty.
    bool HasPicture() const noexcept;
    const TBitmap* GetShownBitmap() const noexcept { return HasPicture() ? picture_.GetGraphic() : nullptr; }

    // The drawing surface of the picture. A view with no picture (or an empty one) gets a blank
    // bitmap of its own size, white, 24 bits, at the surface's first use (a pixel read or write,
    // a rectangle), before that use acts; so every use sees that bitmap, as if it had been made
    // here, and no pixel access pays a test for it. Only the view itself, asked in between,
    // shows no picture yet.
    TCanvas* GetCanvas() noexcept { return &canvas_; }
    // Makes that blank bitmap now where the view has no picture, as the surface's first use would.
    void MakeBlankPicture() { canvas_.MakeImagePicture(); }
    // Holds the view's picture in a format without a palette, every pixel keeping its colour (see
    // TBitmap::SetPixelFormat): for an effect that writes colours the picture's palette lacks. A view
    // with no picture gets its blank one first.
    void SetPixelFormat(TPixelFormat format);

    // Called after a change of the view's size or picture; pixel writes are coalesced into one call
    // until AcknowledgeChange (the widget calls it when it paints).
    void SetOnChange(std::function<void()> onChange) { onChange_ = std::move(onChange); }
    void AcknowledgeChange() noexcept;

private:
    friend class TCanvas;
    void PictureChanged();
    void CreateBlankPicture();
    // The bitmap the view shows while the image has no picture: empty, never written.
    static TBitmap* NoPicture();

    int width_;
    int height_;
    bool autoSize_ = false;
    bool stretch_ = false;
    TPicture picture_;
    // A view of the picture's bitmap while it has a picture to draw, of NoPicture otherwise; kept
    // by PictureChanged, which every change of the bitmap reaches. Every pixel access asks for the
    // canvas, so a view held here spares it the walk through picture and bitmap.
    TCanvas canvas_;
    std::function<void()> onChange_;
};

inline bool TImage::HasPicture() const noexcept
{
    return picture_.GetGraphic() != nullptr && !picture_.GetGraphic()->Empty();
}

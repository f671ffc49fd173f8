#include "TImage.h"

TImage::TImage(int width, int height)
    : width_(width)
    , height_(height)
{
    canvas_.bitmap_ = NoPicture();
    canvas_.image_ = this;
    picture_.SetOnChange([this] { PictureChanged(); });
}

TBitmap* TImage::NoPicture()
{
    static TBitmap none;
    return &none;
}

void TImage::SetSize(int width, int height)
{
    width_ = width;
    height_ = height;
    if (onChange_)
        onChange_();
}

void TImage::SetAutoSize(bool autoSize)
{
    autoSize_ = autoSize;
    PictureChanged();
}

void TImage::SetStretch(bool stretch)
{
    stretch_ = stretch;
    if (onChange_)
        onChange_();
}

void TImage::SetPixelFormat(TPixelFormat format)
{
    MakeBlankPicture();
    picture_.GetBitmap()->SetPixelFormat(format);
}

void TImage::AcknowledgeChange() noexcept
{
    if (picture_.HasGraphic())
        picture_.GetBitmap()->AcknowledgeChange();
}

void TImage::CreateBlankPicture()
{
    picture_.GetBitmap()->SetSize(width_, height_);
}

void TImage::PictureChanged()
{
    // The view follows whatever picture the bitmap takes on. A change may be noticed in the
    // middle of a pixel write through the view, which goes on with the bitmap it started with.
    canvas_.bitmap_ = HasPicture() ? picture_.GetBitmap() : NoPicture();
    if (autoSize_ && HasPicture()) {
        const TBitmap* bitmap = picture_.GetBitmap();
        width_ = bitmap->GetWidth();
        height_ = bitmap->GetHeight();
    }
    if (onChange_)
        onChange_();
}

#include "TImage.h"

TImage::TImage(int width, int height)
    : width_(width)
    , height_(height)
{
    picture_.SetOnChange([this] { PictureChanged(); });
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

void TImage::AcknowledgeChange() noexcept
{
    if (picture_.HasGraphic())
        picture_.GetBitmap()->AcknowledgeChange();
}

TCanvas* TImage::CreateBlankPicture()
{
    picture_.GetBitmap()->SetSize(width_, height_);
    return canvas_.bitmap_ != nullptr ? &canvas_ : picture_.GetBitmap()->GetCanvas();
}

void TImage::PictureChanged()
{
    // The view follows whatever picture the bitmap takes on; it is made once, not at every change,
    // since a change may be noticed in the middle of a pixel write through it.
    if (!HasPicture())
        canvas_.bitmap_ = nullptr;
    else if (canvas_.bitmap_ == nullptr)
        canvas_.bitmap_ = picture_.GetBitmap();
    if (autoSize_ && HasPicture()) {
        const TBitmap* bitmap = picture_.GetBitmap();
        width_ = bitmap->GetWidth();
        height_ = bitmap->GetHeight();
    }
    if (onChange_)
        onChange_();
}

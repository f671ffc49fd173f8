/*
 * Creates the bitmap on demand and forwards its changes to whichever callback is set when they
 * happen.
 */
#include "TPicture.h"

TPicture::TPicture() = default;
TPicture::~TPicture() = default;

TBitmap* TPicture::CreateBitmap()
{
    bitmap_ = std::make_unique<TBitmap>();
    bitmap_->SetOnChange([this] {
        if (onChange_)
            onChange_();
    });
    return bitmap_.get();
}

void TPicture::SetOnChange(std::function<void()> onChange)
{
    onChange_ = std::move(onChange);
}

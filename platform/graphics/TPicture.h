#pragma once

#include <functional>
#include <memory>

#include "TBitmap.h"

// What a picture view shows: a bitmap, or nothing yet.
class TPicture {
public:
    TPicture();
    ~TPicture();
    TPicture(const TPicture&) = delete;
    TPicture& operator=(const TPicture&) = delete;

    bool HasGraphic() const noexcept { return bitmap_ != nullptr; }
    // The bitmap if there is one, without creating it.
    const TBitmap* GetGraphic() const noexcept { return bitmap_.get(); }
    // The picture as a bitmap; an empty one is created where the picture holds none.
    TBitmap* GetBitmap() { return bitmap_ ? bitmap_.get() : CreateBitmap(); }

    // Called after every change of the bitmap (see TBitmap::SetOnChange).
    void SetOnChange(std::function<void()> onChange);

private:
    TBitmap* CreateBitmap();

    std::unique_ptr<TBitmap> bitmap_;
    std::function<void()> onChange_;
};

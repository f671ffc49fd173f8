// The bitmap's file operations, in the one file format this program reads and writes.

#include <new>

#include "BmpByteSink.h"
#include "BmpComplaint.h"
#include "BmpReader.h"
#include "BmpWriter.h"
#include "Exception.h"
#include "SafeSave.h"
#include "TBitmap.h"

namespace {

// Forwards to a TSafeSave it does not own, which must outlive it.
class TSafeSaveSink final : public TByteSink {
public:
    explicit TSafeSaveSink(TSafeSave& save) : save_(save) {}
    void Write(std::span<const std::uint8_t> bytes) override { save_.Write(bytes); }

private:
    TSafeSave& save_;
};

} // namespace

void TBitmap::LoadFromFile(const std::string& fileName)
{
    *this = std::move(ReadBmpFile(fileName).Bitmap);
}

void TBitmap::SaveToFile(const std::string& fileName) const
{
    if (Empty())
        throw EFCreateError(CannotSave(fileName) + "the picture is empty");
    try {
        TSafeSave save(fileName);
        TSafeSaveSink sink(save);
        EncodeBmp(*this, sink);
        save.Commit();
    } catch (const std::bad_alloc&) {
        // Named as every failed save is, with the picture, as a failed open is.
        throw EOutOfMemory(CannotSave(fileName) + NotEnoughMemoryFor(GetWidth(), GetHeight()));
    }
}

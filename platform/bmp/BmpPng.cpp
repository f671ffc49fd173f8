#include "BmpPng.h"

#include <png.h>

#include <cstring>
#include <exception>
#include <new>

#include "BmpCodecGuard.h"

namespace {

constexpr std::uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
// The signature, then the first chunk: length, "IHDR", width, height (big-endian).
constexpr std::size_t kSizeEnd = 8 + 8 + 8;

std::uint32_t BigEndian32(const std::uint8_t* p) noexcept
{
    return std::uint32_t { p[0] } << 24 | std::uint32_t { p[1] } << 16 | std::uint32_t { p[2] } << 8 | p[3];
}

} // namespace

// What libpng's callbacks share with us (BmpCodecGuard.h says how its calls are made).
struct TPngDecoding {
    TPngDecoding(TByteSource& source, std::uint64_t from, std::uint64_t to, const TBmpComplaint& complain)
        : in(source, from, to)
        , guard(complain, "PNG")
    {
    }
    ~TPngDecoding() { png_destroy_read_struct(&png, &info, nullptr); }

    TByteStream in;
    TCodecGuard guard;
    png_structp png = nullptr;
    png_infop info = nullptr;
    bool alpha = false;
    // Set once the last row's pixels are made: libpng then goes on inflating whatever compressed
    // data follows, however much that is, only to check that it ends; we stop it at its next read.
    // Nothing after the last row is looked at (the rest of the stream, its check value, the
    // chunk's CRC): the picture is whole.
    bool rowsDone = false;
    bool stoppedAfterRows = false;
    bool lastCall = false;
};

namespace {

using TState = TPngDecoding;

void OnError(png_structp png, png_const_charp message)
{
    TState& state = *static_cast<TState*>(png_get_error_ptr(png));
    // libpng's words when an allocation fails (png_malloc).
    if (std::strcmp(message, "Out of memory") == 0)
        state.guard.NoteOutOfMemory();
    state.guard.EscapeWithReason(message);
}

// Warnings are what libpng itself tolerates (a damaged ancillary chunk, say): so do we.
void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, std::size_t length)
{
    TState& state = *static_cast<TState*>(png_get_io_ptr(png));
    if (state.rowsDone) {
        state.stoppedAfterRows = true;
        state.guard.Escape();
    }
    std::size_t got = 0;
    try {
        got = state.in.Take(data, length);
    } catch (...) {
        state.guard.NoteReadFailure(std::current_exception());
    }
    if (state.guard.ReadFailed())
        state.guard.Escape();
    if (got < length) {
        state.guard.NoteEnded();
        state.guard.Escape();
    }
}

// Called for each row libpng makes, once its data is read and before it is stored: after the last
// call's row, libpng needs no more data for the picture.
void OnRow(png_structp png, png_row_infop, png_bytep)
{
    TState& state = *static_cast<TState*>(png_get_error_ptr(png));
    if (state.lastCall)
        state.rowsDone = true;
}

} // namespace

TEmbeddedPng::TEmbeddedPng(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain)
    : state_(std::make_unique<TPngDecoding>(source, layout.PixelsStart, layout.FileSize, complain))
{
    // The size first, by hand: the BMP's header has it within our limits, and a PNG that says
    // otherwise is refused before libpng allocates anything for it.
    std::uint8_t head[kSizeEnd];
    const std::size_t got = source.ReadAt(layout.PixelsStart, head, sizeof head);
    if (got < sizeof kSignature || std::memcmp(head, kSignature, sizeof kSignature) != 0) {
        if (got < sizeof kSignature && std::memcmp(head, kSignature, got) == 0)
            complain.Truncated("the file ends inside its PNG picture");
        complain.Damaged("its pixel data is not the PNG picture its header announces");
    }
    if (got < sizeof head)
        complain.Truncated("the file ends inside its PNG picture");
    const TBmpFileInfo& bmp = layout.Info;
    if (std::memcmp(head + 12, "IHDR", 4) == 0) {
        const std::uint32_t width = BigEndian32(head + 16);
        const std::uint32_t height = BigEndian32(head + 20);
        if (width != static_cast<std::uint32_t>(bmp.Width) || height != static_cast<std::uint32_t>(bmp.Height))
            complain.Damaged("its PNG picture is " + Grouped(width) + " by " + Grouped(height) + " pixels, its header says "
                + Grouped(static_cast<std::uint64_t>(bmp.Width)) + " by " + Grouped(static_cast<std::uint64_t>(bmp.Height)));
    }
    // Anything else in the first chunk is libpng's to refuse.

    TState& s = *state_;
    s.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &s, OnError, OnWarning);
    if (s.png == nullptr)
        throw std::bad_alloc();
    s.info = png_create_info_struct(s.png);
    if (s.info == nullptr)
        throw std::bad_alloc();
    png_set_read_fn(s.png, &s, OnRead);
    // libpng's own limit on the size, at the size we have checked.
    png_set_user_limits(s.png, static_cast<png_uint_32>(bmp.Width), static_cast<png_uint_32>(bmp.Height));
    if (!s.guard.Run([&] { png_read_info(s.png, s.info); }))
        s.guard.Fail();
    const int colourType = png_get_color_type(s.png, s.info);
    s.alpha = (colourType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(s.png, s.info, PNG_INFO_tRNS) != 0;
}

TEmbeddedPng::~TEmbeddedPng() = default;

TPixelFormat TEmbeddedPng::Format() const noexcept
{
    return state_->alpha ? TPixelFormat::Bits32 : TPixelFormat::Bits24;
}

void TEmbeddedPng::Decode(TPixelStore& store)
{
    TState& s = *state_;
    // Whatever the PNG holds becomes 8-bit B, G, R (, A): palettes and low-bit grey expanded,
    // tRNS made alpha, 16-bit channels scaled (rounded), grey made colour, red and blue swapped.
    png_set_expand(s.png);
    png_set_scale_16(s.png);
    png_set_gray_to_rgb(s.png);
    png_set_bgr(s.png);
    const std::size_t pixelBytes = s.alpha ? 4 : 3;
    const auto width = static_cast<std::size_t>(store.Width());
    const int height = store.Height();
    for (int y = 0; y < height; ++y) {
        // The row's padding, which the PNG never fills.
        std::memset(store.Row(y) + width * pixelBytes, 0, store.Stride() - width * pixelBytes);
    }
    bool fits = false;
    int passes = 1;
    if (!s.guard.Run([&] {
            passes = png_set_interlace_handling(s.png);
            png_set_read_user_transform_fn(s.png, OnRow);
            png_read_update_info(s.png, s.info);
            fits = png_get_rowbytes(s.png, s.info) == width * pixelBytes;
        }))
        s.guard.Fail();
    if (!fits)
        s.guard.Complain().Damaged("its PNG picture has a pixel layout that cannot be read");
    // Every row in every pass, as png_read_image does it, so that we know which call is the last:
    // libpng writes every pixel of every row, in one pass or in seven (interlaced). The seventh
    // pass holds the odd rows only, so where the height is odd the last call makes no row.
    const bool lastCallMakesARow = passes == 1 || height % 2 == 0;
    const bool read = s.guard.Run([&] {
        for (int pass = 0; pass < passes; ++pass) {
            for (int y = 0; y < height; ++y) {
                if (pass == passes - 1 && y == height - 1) {
                    s.lastCall = true;
                    s.rowsDone = !lastCallMakesARow;
                }
                png_read_row(s.png, store.Row(y), nullptr);
            }
        }
    });
    if (!read && !s.stoppedAfterRows)
        s.guard.Fail();
}

#include "BmpPng.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <vector>

namespace {

constexpr std::uint8_t kSignature[8] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n' };
// The signature, then the first chunk: length, "IHDR", width, height (big-endian).
constexpr std::size_t kSizeEnd = 8 + 8 + 8;

std::uint32_t BigEndian32(const std::uint8_t* p) noexcept
{
    return std::uint32_t { p[0] } << 24 | std::uint32_t { p[1] } << 16 | std::uint32_t { p[2] } << 8 | p[3];
}

} // namespace

// What libpng's callbacks share with us. libpng reports an error by calling our error function,
// which must not return: it longjmps back into Guarded. A longjmp must not cross a C++ frame that
// has anything to destroy, so the callbacks catch what our source raises and keep it here, and
// each libpng call runs alone inside Guarded; the C++ exception is raised after it returns.
struct TPngDecoding {
    TPngDecoding(TByteSource& source, std::uint64_t from, std::uint64_t to, const TBmpComplaint& complain)
        : in(source, from, to)
        , complain(complain)
    {
    }
    ~TPngDecoding() { png_destroy_read_struct(&png, &info, nullptr); }

    TByteStream in;
    const TBmpComplaint& complain;
    png_structp png = nullptr;
    png_infop info = nullptr;
    char reason[256] = "";
    bool ended = false;
    std::exception_ptr readFailure;
    bool alpha = false;
};

namespace {

using TState = TPngDecoding;

void OnError(png_structp png, png_const_charp message)
{
    auto* state = static_cast<TState*>(png_get_error_ptr(png));
    std::snprintf(state->reason, sizeof state->reason, "%s", message);
    png_longjmp(png, 1);
}

// Warnings are what libpng itself tolerates (a damaged ancillary chunk, say): so do we.
void OnWarning(png_structp, png_const_charp) {}

void OnRead(png_structp png, png_bytep data, std::size_t length)
{
    auto* state = static_cast<TState*>(png_get_io_ptr(png));
    std::size_t got = 0;
    try {
        got = state->in.Take(data, length);
    } catch (...) {
        state->readFailure = std::current_exception();
    }
    if (state->readFailure)
        png_error(png, "reading failed");
    if (got < length) {
        state->ended = true;
        png_error(png, "the data ends");
    }
}

// Runs one libpng call under its setjmp; false when libpng reported an error. `call` holds only
// references, and nothing here has a destructor.
template <typename TCall>
bool Guarded(png_structp png, const TCall& call)
{
    if (setjmp(png_jmpbuf(png)))
        return false;
    call();
    return true;
}

[[noreturn]] void Fail(const TState& state)
{
    if (state.readFailure)
        std::rethrow_exception(state.readFailure);
    if (state.ended)
        state.complain.Truncated("the file ends inside its PNG picture");
    state.complain.Damaged(std::string("its PNG picture cannot be decoded (") + state.reason + ")");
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
    if (!Guarded(s.png, [&] { png_read_info(s.png, s.info); }))
        Fail(s);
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
    // libpng writes every pixel of every row, in one pass or in seven (interlaced).
    std::vector<png_bytep> rows(static_cast<std::size_t>(store.Height()));
    for (int y = 0; y < store.Height(); ++y) {
        rows[static_cast<std::size_t>(y)] = store.Row(y);
        // The row's padding, which the PNG never fills.
        std::memset(store.Row(y) + width * pixelBytes, 0, store.Stride() - width * pixelBytes);
    }
    bool fits = false;
    if (!Guarded(s.png, [&] {
            png_set_interlace_handling(s.png);
            png_read_update_info(s.png, s.info);
            fits = png_get_rowbytes(s.png, s.info) == width * pixelBytes;
            if (fits)
                png_read_image(s.png, rows.data());
        }))
        Fail(s);
    if (!fits)
        s.complain.Damaged("its PNG picture has a pixel layout that cannot be read");
}

#include "BmpJpeg.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <exception>
#include <vector>

// What libjpeg's callbacks share with us. libjpeg reports an error by calling error_exit, which
// must not return: ours longjmps back into Guarded. A longjmp must not cross a C++ frame that has
// anything to destroy, so the callbacks catch what our source raises and keep it here, and each
// libjpeg call runs alone inside Guarded; the C++ exception is raised after it returns.
struct TJpegDecoding {
    TJpegDecoding(TByteSource& source, std::uint64_t from, std::uint64_t to, const TBmpComplaint& complain)
        : source(source)
        , next(from)
        , end(to)
        , complain(complain)
    {
    }
    ~TJpegDecoding()
    {
        if (created)
            jpeg_destroy_decompress(&cinfo);
    }

    jpeg_decompress_struct cinfo {};
    jpeg_error_mgr errors {};
    jpeg_source_mgr input {};
    jpeg_progress_mgr progress {};
    std::jmp_buf jump {};
    bool created = false;

    TByteSource& source;
    std::uint64_t next; // the next byte of the JPEG data to read
    std::uint64_t end;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t { 64 } << 10);
    const TBmpComplaint& complain;

    char reason[JMSG_LENGTH_MAX] = "";
    bool ended = false;        // the data ran out before libjpeg was done with it
    bool tooManyScans = false;
    std::exception_ptr readFailure;
};

namespace {

using TState = TJpegDecoding;

TState& StateOf(j_common_ptr cinfo) noexcept
{
    return *static_cast<TState*>(cinfo->client_data);
}

void OnError(j_common_ptr cinfo)
{
    TState& state = StateOf(cinfo);
    (*cinfo->err->format_message)(cinfo, state.reason);
    std::longjmp(state.jump, 1);
}

// libjpeg's own warnings (corrupt entropy data, say) are what it tolerates: so do we, quietly.
void OnMessage(j_common_ptr, int) {}

void OnProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor || reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number <= kMaxJpegScans)
        return;
    TState& state = StateOf(cinfo);
    state.tooManyScans = true;
    std::longjmp(state.jump, 1);
}

void OnInitSource(j_decompress_ptr) {}
void OnTermSource(j_decompress_ptr) {}

boolean OnFillInput(j_decompress_ptr cinfo)
{
    TState& state = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    std::size_t got = 0;
    if (state.next < state.end) {
        try {
            got = state.source.ReadAt(state.next, state.buffer.data(),
                static_cast<std::size_t>(std::min<std::uint64_t>(state.buffer.size(), state.end - state.next)));
        } catch (...) {
            state.readFailure = std::current_exception();
        }
        if (state.readFailure)
            std::longjmp(state.jump, 1);
    }
    state.next += got;
    if (got == 0) {
        // As libjpeg's own file source does: an end-of-image marker where the data ends, so that
        // libjpeg stops cleanly. The picture is still refused as cut short.
        state.ended = true;
        state.buffer[0] = 0xFF;
        state.buffer[1] = JPEG_EOI;
        got = 2;
    }
    cinfo->src->next_input_byte = state.buffer.data();
    cinfo->src->bytes_in_buffer = got;
    return TRUE;
}

void OnSkipInput(j_decompress_ptr cinfo, long count)
{
    if (count <= 0)
        return;
    jpeg_source_mgr& input = *cinfo->src;
    const auto skip = static_cast<std::size_t>(count);
    if (skip <= input.bytes_in_buffer) {
        input.next_input_byte += skip;
        input.bytes_in_buffer -= skip;
        return;
    }
    // Past the buffer: the next fill reads from there.
    TState& state = StateOf(reinterpret_cast<j_common_ptr>(cinfo));
    state.next += skip - input.bytes_in_buffer;
    input.bytes_in_buffer = 0;
}

// Runs one libjpeg call under our setjmp; false when libjpeg (or a callback) gave up. `call`
// holds only references, and nothing here has a destructor.
template <typename TCall>
bool Guarded(TState& state, const TCall& call)
{
    if (setjmp(state.jump))
        return false;
    call();
    return true;
}

[[noreturn]] void Fail(const TState& state)
{
    if (state.readFailure)
        std::rethrow_exception(state.readFailure);
    if (state.ended)
        state.complain.Truncated("the file ends inside its JPEG picture");
    if (state.tooManyScans)
        state.complain.Damaged("its JPEG picture has more than " + std::to_string(kMaxJpegScans) + " scans");
    state.complain.Damaged(std::string("its JPEG picture cannot be decoded (") + state.reason + ")");
}

} // namespace

TEmbeddedJpeg::TEmbeddedJpeg(TByteSource& source, const TBmpLayout& layout, const TBmpComplaint& complain)
    : state_(std::make_unique<TJpegDecoding>(source, layout.PixelsStart, layout.FileSize, complain))
{
    TState& s = *state_;
    s.cinfo.err = jpeg_std_error(&s.errors);
    s.errors.error_exit = OnError;
    s.errors.emit_message = OnMessage;
    s.cinfo.client_data = &s;
    if (!Guarded(s, [&] { jpeg_create_decompress(&s.cinfo); }))
        Fail(s);
    s.created = true;
    s.input.init_source = OnInitSource;
    s.input.fill_input_buffer = OnFillInput;
    s.input.skip_input_data = OnSkipInput;
    s.input.resync_to_restart = jpeg_resync_to_restart;
    s.input.term_source = OnTermSource;
    s.cinfo.src = &s.input;
    s.progress.progress_monitor = OnProgress;
    s.cinfo.progress = &s.progress;

    // The markers up to the first scan: size and colour space, no pixel data.
    if (!Guarded(s, [&] { jpeg_read_header(&s.cinfo, TRUE); }))
        Fail(s);
    if (s.ended)
        Fail(s);
    switch (s.cinfo.jpeg_color_space) {
    case JCS_GRAYSCALE:
    case JCS_YCbCr:
    case JCS_RGB: break;
    case JCS_CMYK:
    case JCS_YCCK: complain.Unsupported("holds a CMYK JPEG picture");
    default: complain.Damaged("its JPEG picture has a colour space that cannot be read");
    }
    const TBmpFileInfo& bmp = layout.Info;
    if (s.cinfo.image_width != static_cast<JDIMENSION>(bmp.Width) || s.cinfo.image_height != static_cast<JDIMENSION>(bmp.Height))
        complain.Damaged("its JPEG picture is " + Grouped(s.cinfo.image_width) + " by " + Grouped(s.cinfo.image_height)
            + " pixels, its header says " + Grouped(static_cast<std::uint64_t>(bmp.Width)) + " by "
            + Grouped(static_cast<std::uint64_t>(bmp.Height)));
    // A JPEG of several scans (progressive, say) keeps every block's coefficients until its last
    // scan: libjpeg allocates them all at the start, up to 6 bytes a pixel. A Huffman-coded scan
    // spends at least one bit on each block it holds, and every block is in some scan, so data
    // with fewer bits than blocks is cut short: refused before that allocation. (Arithmetic
    // coding may spend less than a bit a block, and is not checked.)
    bool multipleScans = false;
    if (!Guarded(s, [&] { multipleScans = jpeg_has_multiple_scans(&s.cinfo); }))
        Fail(s);
    if (multipleScans && !s.cinfo.arith_code) {
        std::uint64_t blocks = 0;
        for (int i = 0; i < s.cinfo.num_components; ++i)
            blocks += std::uint64_t { s.cinfo.comp_info[i].width_in_blocks } * s.cinfo.comp_info[i].height_in_blocks;
        if ((layout.FileSize - layout.PixelsStart) * 8 < blocks)
            complain.Truncated("the file ends inside its JPEG picture");
    }
}

TEmbeddedJpeg::~TEmbeddedJpeg() = default;

void TEmbeddedJpeg::Decode(TPixelStore& store)
{
    TState& s = *state_;
    // B, G, R bytes, the order of a 24-bit BMP row, straight from libjpeg-turbo; libjpeg's default
    // (accurate) DCT and upsampling, so the pixels are exactly what libjpeg gives anyone.
    s.cinfo.out_color_space = JCS_EXT_BGR;
    bool fits = false;
    if (!Guarded(s, [&] {
            jpeg_start_decompress(&s.cinfo);
            fits = s.cinfo.output_components == 3 && s.cinfo.output_width == static_cast<JDIMENSION>(store.Width())
                && s.cinfo.output_height == static_cast<JDIMENSION>(store.Height());
            while (fits && s.cinfo.output_scanline < s.cinfo.output_height) {
                JSAMPROW row = store.Row(static_cast<int>(s.cinfo.output_scanline));
                jpeg_read_scanlines(&s.cinfo, &row, 1);
            }
        }))
        Fail(s);
    if (!fits)
        s.complain.Damaged("its JPEG picture has a pixel layout that cannot be read");
    if (s.ended)
        Fail(s);
    // The row's padding, which the JPEG never fills.
    const std::size_t used = static_cast<std::size_t>(store.Width()) * 3;
    for (int y = 0; y < store.Height(); ++y)
        std::memset(store.Row(y) + used, 0, store.Stride() - used);
}

#include "BmpJpeg.h"

// jpeglib.h needs FILE and size_t declared first.
#include <cstdio>
#include <jpeglib.h>
// After jpeglib.h: the error codes (JERR_OUT_OF_MEMORY).
#include <jerror.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "BmpCodecGuard.h"

// What libjpeg's callbacks share with us (BmpCodecGuard.h says how its calls are made).
struct TJpegDecoding {
    TJpegDecoding(TByteSource& source, std::uint64_t from, std::uint64_t to, const TBmpComplaint& complain)
        : source(source)
        , next(from)
        , end(to)
        , guard(complain, "JPEG")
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
    bool created = false;

    TByteSource& source;
    std::uint64_t next; // the next byte of the JPEG data to read
    std::uint64_t end;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(std::size_t { 64 } << 10);
    TCodecGuard guard;

    // The work of the scans so far, in blocks decoded (a block in three scans counts three
    // times), and what the picture's size allows.
    int countedScans = 0;
    std::uint64_t scanBlocks = 0;
    std::uint64_t maxScanBlocks = 0;
    bool tooManyScans = false;
    bool tooMuchWork = false;
};

namespace {

using TState = TJpegDecoding;

// Scan work any picture may have, whatever its size: a millisecond or so.
constexpr std::uint64_t kFreeScanBlocks = std::uint64_t { 1 } << 16;

TState& StateOf(j_common_ptr cinfo) noexcept
{
    return *static_cast<TState*>(cinfo->client_data);
}

void OnError(j_common_ptr cinfo)
{
    TState& state = StateOf(cinfo);
    if (cinfo->err->msg_code == JERR_OUT_OF_MEMORY)
        state.guard.NoteOutOfMemory();
    char reason[JMSG_LENGTH_MAX];
    (*cinfo->err->format_message)(cinfo, reason);
    state.guard.EscapeWithReason(reason);
}

// libjpeg's own warnings (corrupt entropy data, say) are what it tolerates: so do we, quietly.
void OnMessage(j_common_ptr, int) {}

// The blocks of the picture's components, each counted once.
std::uint64_t PictureBlocks(const jpeg_decompress_struct& cinfo) noexcept
{
    std::uint64_t blocks = 0;
    for (int i = 0; i < cinfo.num_components; ++i)
        blocks += std::uint64_t { cinfo.comp_info[i].width_in_blocks } * cinfo.comp_info[i].height_in_blocks;
    return blocks;
}

// libjpeg calls this before each piece of input it takes in, and so once a scan's header is read
// and before any of its data is decoded: the place to refuse a scan that would cost too much.
// Each scan costs a pass over the blocks of its components, however few bytes it takes in the
// file (a run of empty blocks is one code).
void OnProgress(j_common_ptr cinfo)
{
    if (!cinfo->is_decompressor)
        return;
    const auto& decompress = *reinterpret_cast<j_decompress_ptr>(cinfo);
    TState& state = StateOf(cinfo);
    if (decompress.input_scan_number == state.countedScans)
        return;
    state.countedScans = decompress.input_scan_number;
    if (state.countedScans > kMaxJpegScans) {
        state.tooManyScans = true;
        state.guard.Escape();
    }
    for (int i = 0; i < decompress.comps_in_scan; ++i) {
        const jpeg_component_info& component = *decompress.cur_comp_info[i];
        state.scanBlocks += std::uint64_t { component.width_in_blocks } * component.height_in_blocks;
    }
    if (state.scanBlocks > state.maxScanBlocks) {
        state.tooMuchWork = true;
        state.guard.Escape();
    }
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
            state.guard.NoteReadFailure(std::current_exception());
        }
        if (state.guard.ReadFailed())
            state.guard.Escape();
    }
    state.next += got;
    if (got == 0) {
        // As libjpeg's own file source does: an end-of-image marker where the data ends, so that
        // libjpeg stops cleanly. The picture is still refused as cut short.
        state.guard.NoteEnded();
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

[[noreturn]] void Fail(const TState& state)
{
    if (!state.guard.ReadFailed() && !state.guard.Ended()) {
        if (state.tooManyScans)
            state.guard.Complain().Damaged("its JPEG picture has more than " + std::to_string(kMaxJpegScans) + " scans");
        if (state.tooMuchWork)
            state.guard.Complain().Damaged("its JPEG picture has too many scans for its size (more than "
                + std::to_string(kMaxJpegScanPasses) + " passes over every block)");
    }
    state.guard.Fail();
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
    if (!s.guard.Run([&] { jpeg_create_decompress(&s.cinfo); }))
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
    if (!s.guard.Run([&] { jpeg_read_header(&s.cinfo, TRUE); }))
        Fail(s);
    if (s.guard.Ended())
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
    if (!s.guard.Run([&] { multipleScans = jpeg_has_multiple_scans(&s.cinfo); }))
        Fail(s);
    if (multipleScans && !s.cinfo.arith_code) {
        if ((layout.FileSize - layout.PixelsStart) * 8 < PictureBlocks(s.cinfo))
            complain.Truncated("the file ends inside its JPEG picture");
    }
    // A few passes over every block are what a picture of several scans takes (libjpeg's own
    // progressive script makes 6 for grey, 10 for colour); the floor lets a small picture have
    // as many scans as kMaxJpegScans allows.
    s.maxScanBlocks = std::uint64_t { kMaxJpegScanPasses } * PictureBlocks(s.cinfo) + kFreeScanBlocks;
}

TEmbeddedJpeg::~TEmbeddedJpeg() = default;

void TEmbeddedJpeg::Decode(TPixelStore& store)
{
    TState& s = *state_;
    // B, G, R bytes, the order of a 24-bit BMP row, straight from libjpeg-turbo; libjpeg's default
    // (accurate) DCT and upsampling, so the pixels are exactly what libjpeg gives anyone.
    s.cinfo.out_color_space = JCS_EXT_BGR;
    bool fits = false;
    if (!s.guard.Run([&] {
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
        s.guard.Complain().Damaged("its JPEG picture has a pixel layout that cannot be read");
    if (s.guard.Ended())
        Fail(s);
    // The row's padding, which the JPEG never fills.
    const std::size_t used = static_cast<std::size_t>(store.Width()) * 3;
    for (int y = 0; y < store.Height(); ++y)
        std::memset(store.Row(y) + used, 0, store.Stride() - used);
}

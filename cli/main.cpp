// piaskownica-cli: the window's buttons as words, applied in order to a source pane and a result
// pane that start as the window's do (blank, 256 by 256).

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "BmpComplaint.h"
#include "BmpReader.h"
#include "ComparePictures.h"
#include "EffectWords.h"
#include "EffectsModule.h"
#include "Exception.h"
#include "OpenPicture.h"
#include "PixelReport.h"
#include "PpmWriter.h"
#include "SafeSave.h"
#include "SysUtils.h"
#include "TBitmap.h"
#include "TImage.h"

namespace {

// Other spellings of effect words: the window's button captions, where they differ.
constexpr std::pair<std::string_view, std::string_view> kCaptions[] = { { "b/w", "bw" } };

// The words of the buttons whose effects come from the effects module, in TFreeButton's order.
constexpr std::string_view kFreeButtonWords[] = { "3", "4", "5" };

// The usage; the effect words and their lines come from the effects' table.
std::string Usage()
{
    std::string words, lines;
    for (const TEffectWord& effect : kEffectWords) {
        words += std::string(effect.Word) + " | ";
        // Each help text starts in column 16, like those of open and save.
        std::string line = "  " + std::string(effect.Word);
        line.resize(std::max<std::size_t>(line.size() + 1, 15), ' ');
        lines += line + std::string(effect.Help) + "\n";
    }
    for (const auto& [caption, effectWord] : kCaptions) {
        std::string line = "  " + std::string(caption);
        line.resize(15, ' ');
        lines += line + "the same as " + std::string(effectWord) + " (the window's button says " + std::string(caption) + ")\n";
    }
    words += "3 | 4 | 5 | ";
    lines += "  3, 4, 5      ButtonNEffect of effects/FreeButtons.cpp, from piaskownica-effects.so beside this program\n";
    return "Usage:\n"
           "  piaskownica-cli open IN.bmp [" + words.substr(0, words.size() - 3) + "]... save OUT\n"
           "  piaskownica-cli [open IN.bmp | " + words + "pixel X Y | save OUT | save-source OUT]...\n"
           R"(  piaskownica-cli info IN.bmp
  piaskownica-cli compare A.bmp B.bmp [--tolerance N]
  piaskownica-cli --help

Words run in order on a source pane and a result pane, which start blank (white, 256 by 256):
  open IN      load IN into the source pane; the result pane gets a copy with a framed white
               square over (0, 0)-(254, 254)
)" + lines + R"(  pixel X Y    prints the source and the result pixel at (X, Y) as they are at that point, in
               the words of the window's pixel inspector:
               x 0, y 0 | source: R 64 G 128 B 255 (0xFF8040) | result: R 0 G 0 B 0 (0x000000)
               (the colour value 0x00BBGGRR in brackets; ", index N" for a palette picture;
               "outside the picture" where the pane's picture does not reach)
  save OUT     writes the result pane; save-source OUT writes the source pane
An output name ending in .ppm gets the pane's pixels as a binary PPM; any other name gets a BMP in
the pane's own pixel format.

Saving replaces a file atomically: it is written beside the old one and renamed over it, so a
failed or killed save leaves the old file whole. A replaced file keeps its permission bits, but
not its set-user-id, set-group-id and sticky bits. A symbolic link is followed and stays a link;
the file it names is replaced (or created); another user's link in a shared folder such as /tmp is
refused unless it is the folder owner's. A folder, device, FIFO or socket is refused. A file with
several hard links is replaced under the name given only: its other names keep the old picture.

compare reads two BMP files of any variant and prints one line: how many pixels have a channel
that differs by more than N (0 unless given), the largest channel difference, and the first such
pixel (rows from the top) with its red, green and blue in A and in B:
  compare: 3 of 65536 pixels differ (largest difference 1); first at x 0, y 2: 28 28 28 against 27 27 27
Pictures of different sizes differ. The exit status is 0 when no pixel differs, 1 when some do, and
2 for a wrong command line or a file that cannot be read. To check an effect against the picture
it should make:
  piaskownica-cli open in.bmp bw save out.bmp && piaskownica-cli compare out.bmp expected.bmp

On a failure one line goes to standard error, naming the word or the file and the reason; the exit
status is 1 (2 for a wrong command line, and for any failure of compare), and the failing word
writes nothing.
)";
}

// What a word asks for. Info and compare stand only first, where main takes them; they are never
// a step.
enum class TWord { Open, Effect, FreeButton, Pixel, Save, SaveSource, Info, Compare };

// A spelling the command line knows and what it asks for.
struct TKnownWord {
    std::string_view Spelling;
    TWord Kind;
    const TEffectWord* Effect = nullptr;
    TFreeButton Button = TFreeButton::Button3;
};

// Every word of the command line, in the order a mistyped word is matched against them. The
// parser knows its words from here alone and the guess at a mistyped word reads the same list, so
// a word cannot be taken without being suggested, or suggested without being taken.
const std::vector<TKnownWord>& KnownWords()
{
    static const std::vector<TKnownWord> words = [] {
        std::vector<TKnownWord> known { { "open", TWord::Open }, { "save", TWord::Save }, { "save-source", TWord::SaveSource },
            { "info", TWord::Info }, { "compare", TWord::Compare }, { "pixel", TWord::Pixel } };
        for (std::size_t i = 0; i < std::size(kFreeButtonWords); ++i)
            known.push_back({ kFreeButtonWords[i], TWord::FreeButton, nullptr, static_cast<TFreeButton>(i) });
        for (const TEffectWord& effect : kEffectWords)
            known.push_back({ effect.Word, TWord::Effect, &effect });
        for (const auto& [caption, effectWord] : kCaptions)
            known.push_back({ caption, TWord::Effect, FindEffectWord(effectWord) });
        return known;
    }();
    return words;
}

// The known word spelt `word`, or null.
const TKnownWord* FindKnownWord(std::string_view word)
{
    for (const TKnownWord& known : KnownWords())
        if (known.Spelling == word)
            return &known;
    return nullptr;
}

struct TStep {
    TWord word;
    std::string file;
    const TEffectWord* effect = nullptr;
    int x = 0, y = 0;
    TFreeButton button = TFreeButton::Button3;
};

// A wrong command line: what it is about (the word, quoted) and what is wrong with it.
struct TUsageError {
    std::string subject;
    std::string reason;
};

// A word of the command line in quotes, shown as a file name is: a control character in it can
// neither split the one line of the message nor pass for other text.
std::string Quoted(const std::string& word)
{
    return "'" + PrintableFileName(word) + "'";
}

// A whole number in [low, high], all of `text`; nothing otherwise.
std::optional<int> WholeNumber(const std::string& text, int low, int high)
{
    int value = 0;
    const char* end = text.data() + text.size();
    const auto [stop, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || stop != end || value < low || value > high)
        return std::nullopt;
    return value;
}

bool IsHelp(const std::string& word)
{
    return word == "--help" || word == "-h";
}

// Help wins over every other word, wherever it stands: even in the place of a file name, and
// after `info` or a word that does not exist.
bool AsksForHelp(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i)
        if (IsHelp(argv[i]))
            return true;
    return false;
}

// `pixel X Y`, with `i` at the word; moves `i` past its numbers.
TStep PixelStep(int argc, char** argv, int& i)
{
    TStep step { TWord::Pixel, {} };
    const auto coordinate = [&](int at) {
        const std::optional<int> value = at < argc ? WholeNumber(argv[at], INT_MIN, INT_MAX) : std::nullopt;
        if (!value)
            throw TUsageError { Quoted("pixel"), "it needs two whole numbers after it, X and Y" };
        return *value;
    };
    step.x = coordinate(i + 1);
    step.y = coordinate(i + 2);
    i += 2;
    return step;
}

// Levenshtein's distance: the fewest letters put in, left out or changed that make `a` into `b`.
std::size_t Distance(std::string_view a, std::string_view b)
{
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t above = row[j];
            row[j] = std::min({ row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1) });
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The reason a word is refused: no such word, with the known word it most likely means, if any.
// A word that starts a known one means that one; otherwise the nearest within two letters, and
// closer than the word is long. A word is never taken for another: the user says which.
std::string NoSuchWord(const std::string& word)
{
    std::string_view best;
    for (const TKnownWord& candidate : KnownWords())
        if (!word.empty() && best.empty() && candidate.Spelling.starts_with(word))
            best = candidate.Spelling;
    std::size_t bestDistance = 3;
    for (const TKnownWord& candidate : KnownWords()) {
        const std::size_t distance = Distance(word, candidate.Spelling);
        if (best.empty() && distance < bestDistance && distance < word.size()) {
            bestDistance = distance;
            best = candidate.Spelling;
        }
    }
    if (best.empty())
        return "there is no such word (see --help)";
    return "there is no such word; did you mean " + Quoted(std::string(best)) + "? (see --help)";
}

// The steps the words ask for; none when a word asks for help.
std::vector<TStep> Parse(int argc, char** argv)
{
    if (AsksForHelp(argc, argv))
        return {};
    std::vector<TStep> steps;
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        const auto fileFor = [&](TWord kind) {
            if (i + 1 >= argc)
                throw TUsageError { Quoted(word), "it needs a file name after it" };
            steps.push_back({ kind, argv[++i] });
        };
        const TKnownWord* known = FindKnownWord(word);
        if (known == nullptr)
            throw TUsageError { Quoted(word), NoSuchWord(word) };
        switch (known->Kind) {
        case TWord::Open:
        case TWord::Save:
        case TWord::SaveSource: fileFor(known->Kind); break;
        case TWord::Pixel: steps.push_back(PixelStep(argc, argv, i)); break;
        case TWord::Effect: steps.push_back({ TWord::Effect, {}, known->Effect }); break;
        case TWord::FreeButton: steps.push_back({ TWord::FreeButton, {}, nullptr, 0, 0, known->Button }); break;
        // Past the first word these are no step; being known words, they are not said to be none.
        case TWord::Info:
        case TWord::Compare: throw TUsageError { Quoted(word), "it stands only first, on a line of its own (see --help)" };
        }
    }
    if (steps.empty())
        throw TUsageError { "piaskownica-cli", "no words given (see --help)" };
    return steps;
}

bool EndsWith(const std::string& text, const char* suffix)
{
    const std::size_t length = std::strlen(suffix);
    if (text.size() < length)
        return false;
    for (std::size_t i = 0; i < length; ++i)
        if (std::tolower(static_cast<unsigned char>(text[text.size() - length + i])) != suffix[i])
            return false;
    return true;
}

void SavePane(TImage& pane, const std::string& fileName)
{
    // The window's save writes the pane's bitmap; a pane still without one is blank, as in the
    // window, so it gets its blank bitmap first.
    pane.MakeBlankPicture();
    TBitmap* bitmap = pane.GetPicture()->GetBitmap();
    if (EndsWith(fileName, ".ppm"))
        WritePpmFile(*bitmap, fileName);
    else
        bitmap->SaveToFile(fileName);
}

const char* FormatName(TPixelFormat format)
{
    switch (format) {
    case TPixelFormat::Bits1: return "1 bit, palette";
    case TPixelFormat::Bits2: return "2 bits, palette";
    case TPixelFormat::Bits4: return "4 bits, palette";
    case TPixelFormat::Bits8: return "8 bits, palette";
    case TPixelFormat::Bits16: return "16 bits";
    case TPixelFormat::Bits24: return "24 bits";
    case TPixelFormat::Bits32: return "32 bits";
    }
    return "?";
}

void PrintInfo(const std::string& fileName)
{
    // The headers only: a picture of any size is described without reading its pixels.
    const TBmpFileInfo info = ReadBmpFileInfo(fileName);
    std::printf("file: %s\n", fileName.c_str());
    std::printf("size: %d x %d\n", info.Width, info.Height);
    std::printf("pixel format: %s", FormatName(info.Format));
    // Four 16-bit channels are read as 32 bits: say what the file held. An embedded picture's
    // format is its own, whatever the bit count says.
    const bool embedded = info.Compression == TBmpCompression::Png || info.Compression == TBmpCompression::Jpeg;
    if (!embedded && info.BitCount > BitsPerPixel(info.Format))
        std::printf(" (read from %d bits per pixel)", info.BitCount);
    std::printf("\n");
    if (HasPalette(info.Format))
        std::printf("palette entries: %d\n", info.PaletteEntries);
    else
        std::printf("masks: red %08X, green %08X, blue %08X, alpha %08X\n", info.Masks.Red, info.Masks.Green,
            info.Masks.Blue, info.Masks.Alpha);
    std::printf("compression: %s\n", CompressionName(info.Compression));
    std::printf("header: %s\n", HeaderKindName(info.Header));
    if (embedded)
        std::printf("rows: top-down, the %s picture's own\n", CompressionName(info.Compression));
    else
        std::printf("rows: %s\n", info.TopDown ? "top-down" : "bottom-up");
}

void PrintPixel(TImage& source, TImage& result, int x, int y)
{
    // The panes start blank, as an effect finds them: a pane still without a picture gets its
    // blank one first.
    source.MakeBlankPicture();
    result.MakeBlankPicture();
    std::printf("%s\n", PixelReport(x, y, source, result).c_str());
}

// The start of a message about a step that failed: "Cannot save 'out.bmp': ".
std::string FailurePrefix(const TStep& step)
{
    switch (step.word) {
    case TWord::Open: return CannotOpen(step.file);
    case TWord::Save:
    case TWord::SaveSource: return CannotSave(step.file);
    case TWord::Effect: return "Cannot run " + Quoted(std::string(step.effect->Word)) + ": ";
    case TWord::Pixel: return "Cannot run 'pixel': ";
    case TWord::FreeButton: return "Cannot run " + Quoted(std::string(kFreeButtonWords[static_cast<int>(step.button)])) + ": ";
    case TWord::Info:
    case TWord::Compare: break;
    }
    return "Cannot run piaskownica-cli: ";
}

void Run(const std::vector<TStep>& steps)
{
    TImage source, result;
    source.SetAutoSize(true);
    result.SetAutoSize(true);
    TEffectsModule freeButtons(TEffectsModule::BesideProgram());
    for (const TStep& step : steps) {
        try {
            switch (step.word) {
            case TWord::Open: OpenPicture(source, result, step.file); break;
            case TWord::Effect: step.effect->Run(source, result); break;
            case TWord::Pixel: PrintPixel(source, result, step.x, step.y); break;
            case TWord::FreeButton: freeButtons.Run(step.button, source, result); break;
            case TWord::Save: SavePane(result, step.file); break;
            case TWord::SaveSource: SavePane(source, step.file); break;
            case TWord::Info:
            case TWord::Compare: break;
            }
        } catch (const std::bad_alloc&) {
            // Opening names the file and the picture itself; any other step is named here, with
            // the picture it works on.
            const TImage& pane = step.word == TWord::Save ? result : source;
            throw EOutOfMemory(FailurePrefix(step) + NotEnoughMemoryFor(pane.GetWidth(), pane.GetHeight()));
        }
    }
}

struct TCompareArguments {
    std::string files[2];
    int tolerance = 0;
};

TCompareArguments ParseCompare(int argc, char** argv)
{
    TCompareArguments arguments;
    int files = 0;
    for (int i = 2; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--tolerance") {
            const std::optional<int> tolerance = i + 1 < argc ? WholeNumber(argv[i + 1], 0, 255) : std::nullopt;
            if (!tolerance)
                throw TUsageError { Quoted(word), "it needs a whole number from 0 to 255 after it" };
            arguments.tolerance = *tolerance;
            ++i;
        } else if (files < 2) {
            arguments.files[files++] = word;
        } else {
            files = 3;
        }
    }
    if (files != 2)
        throw TUsageError { Quoted("compare"), "it takes two file names" };
    return arguments;
}

// The exit status: whether the pictures differ.
int Compare(const TCompareArguments& arguments)
{
    TBitmap pictures[2];
    for (int i = 0; i < 2; ++i)
        pictures[i].LoadFromFile(arguments.files[i]);
    const TPictureComparison comparison = ComparePictures(pictures[0], pictures[1], arguments.tolerance);
    std::printf("%s\n", ComparisonLine(comparison).c_str());
    return comparison.Differ() ? 1 : 0;
}

// What went to standard output must have got there: `info > /dev/full` is a failure.
void FinishOutput()
{
    const int error = std::fflush(stdout) != 0 ? errno : std::ferror(stdout) ? EIO : 0;
    if (error != 0)
        throw Exception("Cannot write the standard output: " + std::generic_category().message(error));
}

} // namespace

int main(int argc, char** argv)
{
    // Past a file-size limit a write then fails with EFBIG, which the save reports, instead of the
    // signal ending the program without a word.
    std::signal(SIGXFSZ, SIG_IGN);
    // compare's 1 says that the pictures differ, so its failures are 2.
    int failureStatus = 1;
    try {
        const TKnownWord* first = argc >= 2 ? FindKnownWord(argv[1]) : nullptr;
        if (first != nullptr && first->Kind == TWord::Compare && !AsksForHelp(argc, argv)) {
            failureStatus = 2;
            const int status = Compare(ParseCompare(argc, argv));
            FinishOutput();
            return status;
        }
        if (first != nullptr && first->Kind == TWord::Info && !AsksForHelp(argc, argv)) {
            if (argc != 3)
                throw TUsageError { Quoted("info"), "it takes one file name" };
            PrintInfo(argv[2]);
            FinishOutput();
            return 0;
        }
        const std::vector<TStep> steps = Parse(argc, argv);
        if (steps.empty()) {
            std::fputs(Usage().c_str(), stdout);
            FinishOutput();
            return 0;
        }
        Run(steps);
        FinishOutput();
        return 0;
    } catch (const TUsageError& error) {
        std::fprintf(stderr, "Cannot run %s: %s\n", error.subject.c_str(), error.reason.c_str());
        return 2;
    } catch (const Exception& error) {
        std::fprintf(stderr, "%s\n", error.Message().c_str());
        return failureStatus;
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "Cannot run piaskownica-cli: there is not enough memory\n");
        return failureStatus;
    } catch (const std::exception& error) {
        // The last resort, for a failure none of ours put into words: still one line in our style.
        std::fprintf(stderr, "Cannot run piaskownica-cli: %s\n", error.what());
        return failureStatus;
    }
}

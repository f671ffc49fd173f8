/*
 * Builds the whole help text of the command line as one string and returns it without printing.
 * Three tables, of effects, captions and example effects, are walked first to fill two strings:
 * the words for the synopsis and the lines that explain them. Both are then spliced into fixed
 * text, so a new table entry shows up in the help by itself, while words such as `open`, `pixel`
 * and `save` are written out by hand.
 */
#include "CliUsage.h"

#include <algorithm>

#include "CliWords.h"
#include "EffectWords.h"
#include "Examples.h"

std::string Usage()
{
    std::string words, lines;
    for (const TEffectWord& effect : kEffectWords) {
        words += std::string(effect.Word) + " | ";
        // Each help text starts in column 16, like those of open and save.
        std::string line = "  " + std::string(effect.Word);
        // Pads to 15 characters: "  bw" gets 11 spaces. A word of 13 letters or more still gets
        // one space, and its text starts further right.
        line.resize(std::max<std::size_t>(line.size() + 1, 15), ' ');
        lines += line + std::string(effect.Help) + "\n";
    }
    // Captions get a line of their own but are not added to `words`, so the synopsis does not list
    // them.
    for (const auto& [caption, effectWord] : kCaptions) {
        std::string line = "  " + std::string(caption);
        // A fixed width, which leaves a space before the text for captions of up to 12 characters.
        line.resize(15, ' ');
        lines += line + "the same as " + std::string(effectWord) + " (the window's button says " + std::string(caption) + ")\n";
    }
    // Ends in " | " like the entries before it, which both synopsis lines below count on.
    words += "3 | 4 | 5 | example NAME | ";
    lines += "  3, 4, 5      ButtonNEffect of effects/FreeButtons.cpp, from piaskownica-effects.so beside this program\n";
    lines += "  example NAME the example effect NAME of effects/Examples.h, from the same module:\n";
    for (const TExampleEffect& example : kExampleEffects) {
        std::string line = "    " + std::string(example.Name);
        // Names are indented by 4 here, so the texts line up in column 23 for names of up to 17
        // characters.
        line.resize(std::max<std::size_t>(line.size() + 1, 22), ' ');
        lines += line + std::string(example.Help) + "\n";
    }
    // The first form closes its bracket after the last word, so the final " | " (3 characters) is
    // cut off; the second keeps it, because `pixel X Y` follows. The raw strings print exactly as
    // they stand, line breaks and leading spaces included, so they must not be indented with the
    // code. They may hold quotes, but a closing parenthesis directly before a quote would end
    // them.
    return "Usage:\n"
           "  piaskownica-cli open IN.bmp [" + words.substr(0, words.size() - 3) + "]... save OUT\n"
           "  piaskownica-cli [open IN.bmp | " + words + "pixel X Y | save OUT | save-source OUT]...\n"
           R"(  piaskownica-cli info IN.bmp
  piaskownica-cli compare A.bmp B.bmp [--tolerance N] [--diff D.bmp]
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
Pictures of different sizes differ. The exit status is 0 when no pixel differs, 1 when some do,
and 2 for a wrong command line or a file that cannot be read or written. --diff D.bmp also writes
a 24-bit picture of A's size that shows where they differ: pure red at each pixel that differs,
elsewhere A's pixel faded to a quarter of its distance from white; none for pictures of different
sizes. --tolerance=N and --diff=D.bmp are the same as --tolerance N and --diff D.bmp.
To check an effect
against the picture it should make:
  piaskownica-cli open in.bmp bw save out.bmp && piaskownica-cli compare out.bmp expected.bmp

On a failure one line goes to standard error, naming the word or the file and the reason; the exit
status is 1 (2 for a wrong command line, and for any failure of compare), and the failing word
writes nothing.
)";
}

// Runs one effect once on one benchmark picture, for bench/instructions to count under callgrind:
// on a shared machine an instruction count is steady where a time drifts by a fifth.
//
//     pixel-cost <bw|purple> <format> <side>
//     pixel-cost <bw|purple> FILE.bmp       (a picture written by another program, such as ImageMagick)

#include <cstdio>
#include <cstdlib>
#include <string>

#include "BenchPictures.h"
#include "GreyConversion.h"
#include "PurpleEffect.h"
#include "TImage.h"

int main(int argc, char** argv)
{
    const TBenchFormat* format = nullptr;
    for (const TBenchFormat& f : kBenchFormats)
        if (argc == 4 && argv[2] == std::string(BenchFormatName(f)))
            format = &f;
    const std::string effect = argc == 3 || argc == 4 ? argv[1] : "";
    if ((format == nullptr && argc != 3) || (effect != "bw" && effect != "purple")) {
        std::fprintf(stderr, "usage: pixel-cost <bw|purple> <Bgr24|Bgr32|Pal8Random|Pal8Cube|Rgb565|Pal4|Pal1> <side>\n"
                             "       pixel-cost <bw|purple> FILE.bmp\n");
        return 2;
    }
    // Both views as the window has them after opening the picture: the result a copy of the source.
    TImage source, result;
    source.SetAutoSize(true);
    result.SetAutoSize(true);
    if (format != nullptr)
        MakeBenchPicture(*source.GetPicture()->GetBitmap(), *format, std::atoi(argv[3]), std::atoi(argv[3]));
    else
        source.GetPicture()->GetBitmap()->LoadFromFile(argv[2]);
    result.GetPicture()->GetBitmap()->Assign(*source.GetPicture()->GetBitmap());
    if (effect == "bw")
        ConvertToGrey(source, result);
    else
        ApplyPurple(source);
    return 0;
}

#pragma once

#include <string_view>

#include "TImage.h"

// Example effects to start from, in effects/examples/, one file each, built into the effects module.
// Each is written through the canvas as an effect of your own would be; try one by calling it from
// a button's effect in FreeButtons.cpp:
//
//     void Button4Effect(TImage& source, TImage& result) { SobelEdges(source, result); }
//
// or run it by name: piaskownica-cli open IN example SobelEdges save OUT.
//
// Each reads the source view over its own size and writes every pixel of the result there, as
// b/w does. All but MirrorLeftRight make colours the source may lack, so they hold the result in
// 24 bits first (TImage::SetPixelFormat): a palette or 16-bit picture gets exact colours.
// Filters that read neighbours repeat the edge pixels past the border, so a flat picture stays flat.

void MirrorLeftRight(TImage& source, TImage& result);
void BoxBlur3x3(TImage& source, TImage& result);
void GaussianBlur5x5(TImage& source, TImage& result);
void Sharpen(TImage& source, TImage& result);
void SobelEdges(TImage& source, TImage& result);
void Sepia(TImage& source, TImage& result);
void Posterize(TImage& source, TImage& result);
void FloydSteinberg(TImage& source, TImage& result);
void StretchContrast(TImage& source, TImage& result);

// The examples by name, for piaskownica-cli's `example NAME` and its --help. The CLI reads only
// this table and runs the function of that name from the module; it links none of them.
struct TExampleEffect {
    std::string_view Name;
    std::string_view Help;
};

inline constexpr TExampleEffect kExampleEffects[] = {
    { "MirrorLeftRight", "the source mirrored left to right" },
    { "BoxBlur3x3", "the mean of each 3x3 neighbourhood" },
    { "GaussianBlur5x5", "the binomial 5x5 blur (1 4 6 4 1), in two passes" },
    { "Sharpen", "unsharp masking: each pixel pushed away from its 3x3 mean" },
    { "SobelEdges", "the gradient magnitude of the grey picture, as grey" },
    { "Sepia", "the usual sepia matrix" },
    { "Posterize", "four levels a channel" },
    { "FloydSteinberg", "error diffusion of the grey picture to black and white" },
    { "StretchContrast", "the darkest grey to 0, the lightest to 255" },
};

constexpr const TExampleEffect* FindExampleEffect(std::string_view name) noexcept
{
    for (const TExampleEffect& example : kExampleEffects) {
        if (example.Name == name)
            return &example;
    }
    return nullptr;
}

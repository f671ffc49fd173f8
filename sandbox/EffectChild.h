#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "EffectReport.h"

class TImage;

enum class TFreshMapping { ByTheChild, ByTheWrites };

// What the process of one effect run is given, all of it inherited by the fork.
struct TEffectChildJob {
    // The sealed memory file with the module's bytes, checked by the program and loaded here.
    int ModuleMemory = -1;
    // The effect's C++ name (mangled), and the three buttons' names that a whole module has.
    std::string Symbol;
    bool CheckButtons = true;
    TImage* Source = nullptr;
    TImage* Result = nullptr;
    // Whole pages of the result's pixels that the fork left out (MADV_DONTFORK): the child maps
    // them afresh and gets their bytes from the program, so that neither process pays a
    // copy-on-write fault for each page of the picture it writes. Empty for a small picture.
    std::uint8_t* FreshBegin = nullptr;
    std::size_t FreshSize = 0;
    // Whether the child maps those pages in before the program writes them, or the program's
    // writes do: on huge pages the writes, which then fill each page while it is still in the cache.
    TFreshMapping FreshMapping = TFreshMapping::ByTheChild;
    // The address space the effect may take beyond what the child has at its start.
    std::size_t MemoryMargin = 0;
    // Where the child keeps its phase for the program too, in memory they share: a child the
    // program ends sends no report that could say it was in the module's start-up code.
    std::atomic<TChildPhase>* SharedPhase = nullptr;
};

// The child's whole life after the fork: closes every descriptor but 0, 1, 2 and its socket,
// loads the module from its memory file, runs the effect and sends one report (EffectReport.h),
// then hands back the pixels the program asks for. Never returns.
[[noreturn]] void RunEffectChild(int socket, const TEffectChildJob& job);

// The module's name of the symbol loader, for its messages: the memory file as the child opens it.
std::string ChildModuleName();

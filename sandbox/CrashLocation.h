#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

// Where the module's memory file was mapped in a child: one line of its /proc/PID/maps.
struct TModuleMapping {
    std::uint64_t Start;
    std::uint64_t End;
    std::uint64_t Offset;
};

// The mappings of the memory file with inode `inode` among lines of a /proc/PID/maps.
std::vector<TModuleMapping> ModuleMappings(const std::string& mapsLines, ino_t inode);

// Whether `address` lies in one of the module's mappings.
bool InModule(const std::vector<TModuleMapping>& mappings, std::uint64_t address);

// Where `address`, inside the module, is in its source, from the debug information of the very
// bytes that were loaded (the memory file `memory`; the file on disk may be a newer build):
// "effects/FreeButtons.cpp:27", or where the module has no line table "Button3Effect(TImage&,
// TImage&)+0x1c", or empty. Read by elfutils' libdw in a helper process of its own, so that a
// module whose debug information trips the reader cannot take the program down.
std::string ModuleLocation(int memory, const std::vector<TModuleMapping>& mappings, std::uint64_t address);

#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The names of a save's temporary files, and the removal of those that saves left behind (a save
// killed while its temporary file had a name). TSafeSave makes the names and calls the clean-up.

// Who made a named temporary file, as its name records it.
struct TSaveOwner {
    std::uint64_t Instance = 0;  // the running kernel and process-id namespace, hashed
    long Pid = 0;
    std::uint64_t StartTime = 0; // the process's start, in clock ticks after boot
};

// The calling process as the owner of the saves it makes.
TSaveOwner CurrentSaveOwner();

// The name of a temporary file for the target `base` (a last component), made by `owner` as its
// save number `serial`: ".<base>.piaskownica-<instance>-<pid>-<start>-<serial>.tmp", with `base`
// shortened where the whole would pass the 255 bytes a name may have.
std::string TemporarySaveName(const std::string& base, const TSaveOwner& owner, std::uint64_t serial);

// How much one clean-up may do, so that names planted by others cannot make a save slow: it reads
// at most `Entries` entries of the folder, in the order the file system lists them, and judges at
// most `Candidates` of the files of our pattern among them, picked at random so that each gets its
// turn over later saves. A removed leftover leaves the listing, so the entries read move on from
// one save to the next; leftovers past the first `Entries` of a folder whose entries stay are
// never seen.
// Reading an entry is cheap beside judging a candidate, which asks the kernel about its owner;
// bench/save-leftovers shows what these bounds cost a save.
struct TLeftoverLimits {
    std::size_t Entries = 2048;
    std::size_t Candidates = 16;
};

// Removes from `folder` ("" for the working folder, else with its trailing '/') the regular files
// named by TemporarySaveName whose owner is gone, as `self` judges it (see LeftoverCleanup.cpp).
// Whatever it cannot read or remove it leaves, silently: a clean-up is no reason to fail a save.
void RemoveLeftovers(const std::string& folder, const TSaveOwner& self, const TLeftoverLimits& limits = {});

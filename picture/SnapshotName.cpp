#include "SnapshotName.h"

#include <cstdio>
#include <string_view>

#include "Exception.h"

namespace {

// Separators of either platform, the characters Windows file systems refuse (FAT and NTFS
// volumes are common on removable disks) and control characters.
bool FitsInFileName(char c) noexcept
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F)
        return false;
    return std::string_view(R"(/\:*?"<>|)").find(c) == std::string_view::npos;
}

std::string Describe(char c)
{
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) {
        char text[32];
        std::snprintf(text, sizeof text, "the control character %u", byte);
        return text;
    }
    return std::string("'") + c + "'";
}

// `used` is the part of `text` that goes into the name.
void CheckText(const std::string& name, const char* what, const std::string& text, const std::string& used)
{
    for (const char c : used) {
        if (!FitsInFileName(c))
            throw Exception("Cannot save the snapshot as '" + name + "': the " + what + " '" + text + "' holds "
                + Describe(c) + ", which a file name cannot hold");
    }
}

} // namespace

AnsiString SnapshotFileName(const std::string& folder, const AnsiString& dateText, const AnsiString& timeText)
{
    // Indexing raises ERangeError before anything else is looked at.
    const char m2 = timeText[5];
    const char m1 = timeText[4];
    const char h2 = timeText[2];
    const char h1 = timeText[1];
    const std::string hour { h1, h2 };
    const std::string minute { m1, m2 };
    const std::string name = "Image-" + dateText.str() + "-" + hour + "-" + minute + ".bmp";
    CheckText(name, "date text", dateText.str(), dateText.str());
    CheckText(name, "time text", timeText.str(), hour + minute);
    return AnsiString(folder + name);
}

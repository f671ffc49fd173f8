#pragma once

#include <QString>

// What a message box shows of `message`, short enough that the box fits a small screen with its
// button on it. A short message is shown whole. In a long one, a quoted name (a file's, a
// folder's) longer than kLongestName characters keeps its start and end around an ellipsis,
// where the folders that tell it apart from others and the file's own name are; then a line still
// longer than kLongestLine does the same, and lines past kMostLines, or past kLongestText
// characters in all, give way to one line of an ellipsis. The box can offer the whole message
// beside it (QMessageBox::setDetailedText), where it scrolls.
QString BoxText(const QString& message);

inline constexpr int kLongestName = 120;
inline constexpr int kLongestLine = 300;
inline constexpr int kMostLines = 10;
inline constexpr int kLongestText = 900;

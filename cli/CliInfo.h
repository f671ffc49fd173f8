#pragma once

#include <string>

// Prints what the headers of the BMP file `fileName` say about its picture. Raises EFOpenError.
void PrintInfo(const std::string& fileName);

#pragma once

#include <string>

// piaskownica-cli's --help text; the effect words and their lines come from the effects' table.
std::string Usage();

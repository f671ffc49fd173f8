#pragma once

// The steps of piaskownica-cli run in order on a source and a result pane.

#include <vector>

#include "CliParse.h"

// Runs `steps` on a source pane and a result pane that start as the window's do (blank, 256 by
// 256). Raises the Exception of the first step that fails; the steps after it do not run.
void Run(const std::vector<TStep>& steps);

#pragma once

// Package zoom holds the desktop window's page zoom: the step arithmetic
// (10 percentage points between 50 % and 300 %), the level file that keeps
// the zoom between runs, and the page script that turns keys, the wheel and
// pinches into steps for the bound page function "tessavineZoom".

#include <string>
#include <string_view>

#include "base/result.h"

namespace tv::desktop::zoom {

inline constexpr int kMinPercent = 50;
inline constexpr int kMaxPercent = 300;
inline constexpr int kStepPercent = 10;

// Next is the level after one step from current: 0 resets to 1.0, otherwise
// only the sign counts; the result is clamped.
double Next(int step, double current);

// Clamp keeps level within 0.5 and 3.0.
double Clamp(double level);

// Store is the level file.
struct Store {
  std::string path;

  // Load gives the saved level, or 1.0 for a missing, unreadable, unparsable
  // or non-positive one; clamped.
  double Load() const;
  // Save writes {"zoom":level} in place (folders 0755, file 0644).
  base::Error Save(double level) const;
};

// DefaultStore is tessavine-desktop/desktop.json in the user's configuration
// folder ($XDG_CONFIG_HOME, else ~/.config); an error when there is none.
base::Result<Store> DefaultStore();

// Script is the page script for goos ("darwin" zooms with Command, every
// other system with Control).
std::string Script(std::string_view goos);

}  // namespace tv::desktop::zoom

/*
 * Handles page zoom for the desktop window. Levels are fractions, 1.0 meaning 100 percent; Next
 * moves a level by kStepPercent whole percents and Clamp keeps it between kMinPercent and
 * kMaxPercent. Store keeps the level as {"zoom": level} in a JSON file, and Load falls back to 1.0
 * on any problem. DefaultStore places the file under the XDG configuration directory. Script
 * returns page JavaScript that turns keys, ctrl-wheel and pinch gestures into calls of
 * window.tessavineZoom(step), a function some window binding must supply.
 */
#include "desktop/internal/zoom/zoom.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/filepath.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/jsonutil.h"

namespace tv::desktop::zoom {
namespace {

// The listeners run in the capture phase so the page never sees the keys.
constexpr std::string_view kScript = R"JS((function () {
  var useMeta = __META__;
  function zoom(step) {
    try {
      var r = window.tessavineZoom(step);
      if (r && typeof r.catch === "function") r.catch(function () {});
    } catch (e) {}
  }
  window.addEventListener("keydown", function (e) {
    var mod = useMeta ? e.metaKey : e.ctrlKey;
    if (!mod || e.altKey) return;
    var step;
    if (e.key === "=" || e.key === "+") step = 1;
    else if (e.key === "-" || e.key === "_") step = -1;
    else if (e.key === "0") step = 0;
    else return;
    e.preventDefault();
    e.stopImmediatePropagation();
    zoom(step);
  }, true);
  var total = 0;
  window.addEventListener("wheel", function (e) {
    if (!e.ctrlKey) return;
    e.preventDefault();
    e.stopPropagation();
    var d = e.deltaY;
    if (e.deltaMode !== 0) d *= 40;
    if (Math.sign(d) !== Math.sign(total)) total = 0;
    total += d;
    if (Math.abs(total) >= 40) {
      zoom(total < 0 ? 1 : -1);
      total = 0;
    }
  }, { capture: true, passive: false });
  var taken = 0;
  function follow(e) {
    e.preventDefault();
    var target = Math.floor(Math.log(e.scale) / Math.log(1.1) + 0.5);
    while (taken < target) { taken++; zoom(1); }
    while (taken > target) { taken--; zoom(-1); }
  }
  window.addEventListener("gesturestart", function (e) {
    e.preventDefault();
    taken = 0;
  }, true);
  window.addEventListener("gesturechange", follow, true);
  window.addEventListener("gestureend", follow, true);
})();
)JS";

}  // namespace

double Clamp(double level) {
  // Converts the percent bounds to fractions; anything below or above is pinned to them.
  return std::min(std::max(level, kMinPercent / 100.0), kMaxPercent / 100.0);
}

double Next(int step, double current) {
  // Step 0 resets to 100 percent; any other step moves one kStepPercent whatever its size.
  if (step == 0) return 1.0;
  // Rounding first snaps an odd level to whole percents: 1.234 becomes 123, and a positive step
  // then adds kStepPercent to that.
  double percent = std::round(current * 100);  // halves away from zero
  percent += step > 0 ? kStepPercent : -kStepPercent;
  return Clamp(percent / 100);
}

double Store::Load() const {
  base::Result<std::string> text = base::ReadFile(path);
  if (!text.ok()) return 1.0;
  base::Result<base::Json> doc = base::ParseJsonStrict(*text);
  // A JSON null is allowed; it leaves level at 0, which becomes 1.0 below.
  if (!doc.ok() || !(doc->is_object() || doc->is_null())) return 1.0;
  double level = 0;
  if (doc->is_object()) {
    if (auto it = doc->find("zoom"); it != doc->end() && !it->is_null()) {
      base::Result<double> v = base::JsonDouble(*it);
      if (!v.ok()) return 1.0;
      level = *v;
    }
  }
  // Written as !(level > 0) so zero, negatives and NaN all give 1.0.
  if (!(level > 0)) return 1.0;
  return Clamp(level);
}

base::Error Store::Save(double level) const {
  base::Json doc = base::Json::object();
  doc["zoom"] = level;
  const std::string text = base::DumpJson(doc);
  // The parent directory is made first; the write then replaces the whole file.
  if (base::Error err = base::MkdirAll(base::Dir(path), 0755); err) return err;
  return base::WriteFile(path, text, 0644);
}

base::Result<Store> DefaultStore() {
  std::string dir = base::Getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    const std::string home = base::Getenv("HOME");
    if (home.empty()) return base::Error::New("neither $XDG_CONFIG_HOME nor $HOME are defined");
    dir = base::Join(home, ".config");
  } else if (!base::IsAbs(dir)) {
    return base::Error::New("path in $XDG_CONFIG_HOME is relative");
  }
  return Store{base::Join(dir, "tessavine-desktop", "desktop.json")};
}

// Meta is the key modifier on darwin, Ctrl elsewhere. Ctrl-wheel deltas add up, line or page modes
// scaled by 40, reset on a change of direction, and each 40 units make one step, upward scrolling
// zooming in. A pinch of scale 1.21 gives log(1.21)/log(1.1) = 2, so two zoom(1) calls.
std::string Script(std::string_view goos) {
  std::string text(kScript);
  const std::string_view mark = "__META__";
  // The marker appears once in kScript, so find always succeeds.
  text.replace(text.find(mark), mark.size(), goos == "darwin" ? "true" : "false");
  return text;
}

}  // namespace tv::desktop::zoom

#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The plain rules of the file_drag channel: drop regions and their hit test, the names a
// drag-out may create, and the readers of what other X clients hand over (a text/uri-list of a
// drop, the URI a Direct Save target writes). No Qt, no X: the fuzz harness links them alone.
namespace velmora::host {

// Logical pixels of the main window's client area.
struct DropRegion {
  double left = 0;
  double top = 0;
  double right = 0;
  double bottom = 0;
  bool accepts = false;
};

class DropRegions {
 public:
  // Five numbers per region: left, top, right, bottom, accepts (exactly 1.0 accepts). An empty
  // list or one whose length is not a multiple of five leaves no region; a group holding a
  // non-number (nothing) is skipped.
  void set(const std::vector<std::optional<double>>& numbers);
  void clear() { regions_.clear(); }
  // The last region containing the point decides (later regions lie on top); the right and
  // bottom edges are outside. No containing region: refused.
  bool accepts(double x, double y) const;
  const std::vector<DropRegion>& regions() const { return regions_; }

 private:
  std::vector<DropRegion> regions_;
};

inline constexpr std::size_t kMaxDroppedFiles = 4096;
inline constexpr std::size_t kMaxExportNameUnits = 259;

// Whether a drag-out may create an item of this name: valid UTF-8 of 1 to 259 UTF-16 units, no
// NUL, not "." or "..", none of / \ :.
bool exportNameAllowed(std::string_view utf8);

// The local path a "file:" URI names: host empty, "localhost" or `hostname` (letter case
// ignored), an absolute path whose escapes decode to UTF-8 without NUL, no query or fragment.
// Anything else (another scheme or host, a relative or undecodable path) gives nothing.
std::optional<std::string> localPathOfFileUri(std::string_view uri, std::string_view hostname);

// The local files of a text/uri-list (RFC 2483: one URI a line, CRLF or LF, "#" comments), in
// their order; other URIs are skipped. Stops once it holds `limit` + 1 paths, so a caller sees
// that there were too many without reading them all.
std::vector<std::string> localPathsOfUriList(std::string_view bytes, std::string_view hostname,
                                             std::size_t limit = kMaxDroppedFiles);

// The folder of the answer a Direct Save target wrote ("file://host/folder/name"): the URI's path
// without its last step. Nothing when it is no local file URI.
std::optional<std::string> directSaveFolder(std::string_view uri, std::string_view hostname);

// `folder` joined with `name` by one separator.
std::string joinPath(const std::string& folder, const std::string& name);

}  // namespace velmora::host

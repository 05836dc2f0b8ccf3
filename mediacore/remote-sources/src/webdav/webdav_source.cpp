// The playable sources of WebDAV files: the file's own URL with the user's authorization, and
// a resolve's reply of the video with the subtitle files beside it.

#include <utility>

#include "zandrel/remote_sources/paths.h"
#include "zandrel/remote_sources/webdav.h"

namespace zandrel::remote {

Outcome<ResolvedSource> build_media_source(const WebDavBackend& backend, const RemoteMediaEntry& entry,
                                           const RemoteCredentials& credentials) {
  auto url = url_with_segments(backend.base_url, {}, entry.path);
  if (!url) return url.error();
  return ResolvedSource{url->href(), webdav_authorization(credentials), entry.stableCacheKey};
}

Outcome<WebDavResolution> resolve_webdav_entry(const WebDavBackend& backend, RemoteMediaEntry entry,
                                               const std::vector<RemoteMediaEntry>& siblings,
                                               const RemoteCredentials& credentials) {
  auto main = build_media_source(backend, entry, credentials);
  if (!main) return main.error();
  WebDavResolution out;
  out.refresh_targets.push_back({RefreshTarget::FileServer{*main, entry}});
  for (const RemoteMediaEntry* sibling : sibling_subtitles(entry, siblings)) {
    auto source = build_media_source(backend, *sibling, credentials);
    // One unsafe sibling fails the resolve: nothing half-built goes back.
    if (!source) return source.error();
    out.refresh_targets.push_back({RefreshTarget::FileServer{*source, *sibling}});
    out.reply.siblingSubtitles.push_back({sibling->id, sibling->name, std::move(*source)});
  }
  out.reply.entry = std::move(entry);
  out.reply.source = std::move(*main);
  return out;
}

}  // namespace zandrel::remote

#pragma once

// The rules of an HTTP/1.1 request head that the parser library leaves to the server: the
// syntax of Host and of an authority, absolute-form targets, Content-Length values, and the
// form of the Date header. Pure functions over untrusted bytes.

#include <cstdint>
#include <optional>
#include <utility>

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>

namespace velmora::http_head {

// uri-host [":" port]: a bracketed IP literal or a reg-name of unreserved characters,
// sub-delims and percent-escapes, no user info. `hostRequired` for the authority of an "http"
// URI, whose host must not be empty (a Host value may be).
bool validAuthority(QByteArrayView text, bool hostRequired);

// An absolute-form target "http://authority[/path][?query]" (scheme in any letter case) split
// into its authority and the origin-form rest ("/" for an empty path); nothing for any other
// form or scheme, or an invalid authority.
std::optional<std::pair<QByteArray, QByteArray>> absoluteForm(QByteArrayView target);

// A Content-Length value: digits only (no sign, blank or list), below 2^63.
std::optional<std::int64_t> contentLengthValue(QByteArrayView value);

// The IMF-fixdate form of a time ("Sun, 06 Nov 1994 08:49:37 GMT"), whatever the locale.
QByteArray httpDate(const QDateTime& when);

}  // namespace velmora::http_head

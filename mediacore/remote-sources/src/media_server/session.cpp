// The Jellyfin/Emby sign-in, which keeps one session per backend, and the re-login rule every
// request of a session follows.
#include <asio/experimental/as_tuple.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "zandrel/remote_sources/media_server.h"
#include "zandrel/shared/unicode_text.h"

namespace zandrel::remote {

namespace session_detail {

using Origin = MediaServerBackend::SessionOrigin;

SourcesBridgeError unauthorized(std::string cause) {
  return SourcesBridgeError::of(SourcesErrorKind::Unauthorized, std::move(cause));
}

// What one call signs in from, fixed before anything is looked at.
struct SignInInputs {
  std::optional<std::string> user_name;  // the configuration's, even when empty, else the credentials'
  std::optional<std::string> token;      // only a non-empty one
  std::optional<std::string> password;

  bool from_password() const { return user_name && password; }
  // A session from a password belongs to its user whatever token the call holds; one from a
  // token alone to that token (and the user it was told or picked by).
  Origin origin(const RemoteCredentials& c) const {
    if (from_password()) return Origin{user_name, std::nullopt, std::nullopt};
    return Origin{user_name, token, c.mediaServerUserId};
  }
};

SignInInputs inputs_of(const MediaServerBackend& backend, const RemoteCredentials& c) {
  SignInInputs in;
  in.user_name = backend.config.username ? backend.config.username : c.username;
  if (c.token && !c.token->empty()) in.token = c.token;
  in.password = c.password;
  return in;
}

Task<Outcome<MediaServerSession>> authenticate(std::shared_ptr<MediaServerBackend> backend, const SignInInputs& in) {
  auto url = build_url_with_query(*backend, {"Users", "AuthenticateByName"});
  if (!url) co_return url.error();
  auto body = json::Value::object(
      {{"Pw", json::Value::string(*in.password)}, {"Username", json::Value::string(*in.user_name)}});
  auto reply = co_await media_server_send(std::move(*url), "POST", backend, std::nullopt, std::move(body));
  if (!reply) co_return reply.error();
  auto login = parse_login_reply(*reply);
  if (!login) co_return login.error();
  co_return MediaServerSession{std::move(login->accesstoken), std::move(login->user.id), true};
}

// The user a token alone stands for: the one of the chosen name (compared fully lower-cased),
// or the only one there is when no name was chosen.
Task<Outcome<MediaServerSession>> pick_user(std::shared_ptr<MediaServerBackend> backend, const SignInInputs& in) {
  auto url = build_url_with_query(*backend, {"Users"});
  if (!url) co_return url.error();
  auto reply = co_await media_server_send(std::move(*url), "GET", backend, in.token);
  if (!reply) co_return reply.error();
  auto users = parse_user_list(*reply);
  if (!users) co_return users.error();
  const MediaServerUser* picked = nullptr;
  if (in.user_name) {
    const std::string wanted = unicode::lower_text(*in.user_name);
    for (const auto& u : *users) {
      if (u.name && unicode::lower_text(*u.name) == wanted) {
        picked = &u;
        break;
      }
    }
  } else if (users->size() == 1) {
    picked = &users->front();
  }
  if (!picked)
    co_return SourcesBridgeError::of(SourcesErrorKind::SelectMediaServerUser, "no single user for the token");
  co_return MediaServerSession{*in.token, picked->id, false};
}

}  // namespace session_detail

Task<Outcome<MediaServerSession>> media_server_sign_in(std::shared_ptr<MediaServerBackend> backend,
                                                       RemoteCredentials credentials,
                                                       std::optional<std::string> stale_token) {
  using namespace session_detail;
  auto ex = co_await asio::this_coro::executor;
  // Held across the sign-in requests, so a burst of refusals signs in once; a dropped call
  // leaves the queue or lets the guard go with its frame.
  auto [ec, guard] =
      co_await backend->session_lock.async_acquire(ex, asio::experimental::as_tuple(asio::use_awaitable));
  if (ec) co_return SourcesBridgeError::of(SourcesErrorKind::Cancelled, "sign-in dropped while waiting");

  const SignInInputs in = inputs_of(*backend, credentials);
  const Origin origin = in.origin(credentials);
  // The stored session serves only a call that holds what it was made from: another token or
  // another user must not borrow it. A stale token that is no longer the stored one was
  // already replaced by a concurrent re-login.
  if (backend->session && backend->session_origin == origin &&
      (!stale_token || backend->session->token != *stale_token))
    co_return *backend->session;

  Outcome<MediaServerSession> made;
  if (in.from_password()) {
    if (!stale_token && in.token && credentials.mediaServerUserId) {
      made = MediaServerSession{*in.token, *credentials.mediaServerUserId, true};
    } else {
      made = co_await authenticate(backend, in);
    }
  } else if (!in.token) {
    made = unauthorized("no user name with a password, and no token");
  } else if (stale_token && *stale_token == *in.token) {
    // A token alone cannot be renewed; a different token the call holds may still be tried.
    made = unauthorized("the token was refused");
  } else if (credentials.mediaServerUserId) {
    made = MediaServerSession{*in.token, *credentials.mediaServerUserId, false};
  } else {
    made = co_await pick_user(backend, in);
  }
  if (!made) co_return made.error();
  if (!media_server_auth_headers(*backend, made->token)) co_return unauthorized("server issued an unusable token");
  backend->session = *made;
  backend->session_origin = origin;
  co_return made;
}

Task<Outcome<std::string>> authorised_send(std::shared_ptr<MediaServerBackend> backend, RemoteCredentials credentials,
                                           RequestFromSession build) {
  auto session = co_await media_server_sign_in(backend, credentials);
  if (!session) co_return session.error();
  auto request = build(*session);
  if (!request) co_return request.error();
  auto reply = co_await media_server_send(std::move(request->url), std::move(request->method), backend, session->token,
                                          std::move(request->body));
  if (reply || reply.error().kind != SourcesErrorKind::Unauthorized || !session->relogin_allowed) co_return reply;

  auto renewed = co_await media_server_sign_in(backend, std::move(credentials), session->token);
  if (!renewed) co_return renewed.error();
  request = build(*renewed);
  if (!request) co_return request.error();
  co_return co_await media_server_send(std::move(request->url), std::move(request->method), backend, renewed->token,
                                       std::move(request->body));
}

}  // namespace zandrel::remote

#pragma once
// The one error vocabulary of the remote sources, inside the library and at its exported
// interface, and the value-or-error result every remote-sources step returns.

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace zandrel::remote {

// Numbered as the host receives them (1 to 9).
enum class SourcesErrorKind : uint8_t {
  Unauthorized = 1,
  InvalidPath,
  Http,
  Unavailable,
  InvalidResponse,
  SelectMediaServerUser,
  NoDirectPlayStream,
  InvalidConfiguration,
  Cancelled,
};

struct SourcesBridgeError {
  SourcesErrorKind kind = SourcesErrorKind::Unavailable;
  uint16_t status = 0;  // Http only
  // Why, for the library's log: never document text, secrets or a URL beyond `Url::loggable`.
  // It never reaches the host, and plays no part in comparisons.
  std::string cause;

  static SourcesBridgeError of(SourcesErrorKind kind, std::string cause = {}) { return {kind, 0, std::move(cause)}; }
  static SourcesBridgeError http(uint16_t status) { return {SourcesErrorKind::Http, status, {}}; }
  bool operator==(const SourcesBridgeError& o) const { return kind == o.kind && status == o.status; }
};

// "Http 404", "Unavailable", ...: for logs and test messages.
std::string to_string(const SourcesBridgeError& e);

// A value or the error that ended the step (the sources' errors unless another kind is named).
template <class T, class E = SourcesBridgeError>
class Outcome {
 public:
  Outcome() : v_(E{}) {}
  Outcome(T value) : v_(std::move(value)) {}  // NOLINT(google-explicit-constructor)
  Outcome(E error) : v_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

}  // namespace zandrel::remote

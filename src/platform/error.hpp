// Error values that travel up through std::expected instead of exceptions.
#pragma once

#include <any>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace orvex {

// An error message, an optional typed detail (an errno, an HTTP status) and an optional
// wrapped cause. Copies are cheap: the cause and the detail are shared, never mutated.
class Error {
public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "prefix" + inner message; the inner error stays reachable through cause() and find().
  static Error wrap(std::string_view prefix, Error inner);

  // An error for a failed system call: "<what>: <strerror in lower case>", errno as detail.
  static Error fromErrno(std::string_view what, int code);

  template <class Detail> Error withDetail(Detail detail) && {
    detail_ = std::make_shared<const std::any>(std::move(detail));
    return std::move(*this);
  }

  const std::string &message() const { return message_; }
  const Error *cause() const { return cause_.get(); }

  // The first detail of type Detail in this error or any error it wraps, or nullptr.
  template <class Detail> const Detail *find() const {
    for (const Error *e = this; e != nullptr; e = e->cause()) {
      if (e->detail_ != nullptr) {
        if (const auto *d = std::any_cast<Detail>(e->detail_.get())) {
          return d;
        }
      }
    }
    return nullptr;
  }

private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const std::any> detail_;
};

// Detail of Error::fromErrno.
struct SystemErrorCode {
  int code;
};

// The errno carried anywhere in the chain, or 0.
int errnoOf(const Error &error);

template <class T> using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected(Error(std::move(message)));
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected(std::move(error));
}
inline std::unexpected<Error> failErrno(std::string_view what, int code) {
  return std::unexpected(Error::fromErrno(what, code));
}

} // namespace orvex

// Early return on failure; TRY_ASSIGN(var, expr) binds the value on success.
#define ORVEX_CONCAT_INNER(a, b) a##b
#define ORVEX_CONCAT(a, b) ORVEX_CONCAT_INNER(a, b)
#define TRY(expr)                                                                                  \
  do {                                                                                             \
    auto &&orvex_try_result = (expr);                                                              \
    if (!orvex_try_result) {                                                                       \
      return std::unexpected(std::move(orvex_try_result).error());                                 \
    }                                                                                              \
  } while (false)
#define TRY_ASSIGN(var, expr) TRY_ASSIGN_IMPL(ORVEX_CONCAT(orvex_try_, __LINE__), var, expr)
#define TRY_ASSIGN_IMPL(tmp, var, expr)                                                            \
  auto tmp = (expr);                                                                               \
  if (!tmp) {                                                                                      \
    return std::unexpected(std::move(tmp).error());                                                \
  }                                                                                                \
  var = std::move(*tmp)

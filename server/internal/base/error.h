// Error values: expected failures travel as values, never as exceptions.
//
// An Error is a small value that shares one immutable node: a text, the wire
// code it carries (may be empty) and the errors it wraps. A default (or null)
// Error means success, so `return nullptr;` returns success. Sentinels are
// plain Error values compared by identity (Is walks the wrapped chain); a
// sentinel may carry the code its callers answer with (see Code).
#pragma once

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::base {

class Error;

struct ErrorNode {
  std::string text;            // the full message
  std::string code;            // snake_case code carried by this node itself, may be empty
  std::string kind;            // code of the failure class a sentinel stands for, may be empty
  std::vector<Error> wrapped;  // errors this one wraps
};

class [[nodiscard]] Error {
 public:
  Error() = default;
  Error(std::nullptr_t) {}  // NOLINT: success, as in `return nullptr;`
  explicit Error(std::shared_ptr<const ErrorNode> node) : node_(std::move(node)) {}

  explicit operator bool() const { return node_ != nullptr; }
  const ErrorNode* operator->() const { return node_.get(); }
  // The message, "" for success.
  const std::string& text() const;
  // The wire code: the first code carried in the chain (an error made by
  // CodeError), else the first failure class of a wrapped sentinel, else "".
  std::string code() const;

  // Identity: the same node (both null for success).
  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }
  friend bool operator==(const Error& a, std::nullptr_t) { return !a.node_; }
  friend std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.text() : "<nil>"); }

 private:
  std::shared_ptr<const ErrorNode> node_;
};

// A new error with the given text.
Error NewError(std::string text);
// A sentinel error with the given text that stands for a failure class
// answered with code (for example "not found" answered "not_found").
Error NewKindError(std::string text, std::string code);
// A new error that is only a snake_case code (its text is the code).
Error CodeError(std::string code);
// An error with text "<prefix>: <inner text>" that wraps inner.
Error Wrap(const Error& inner, const std::string& prefix);
// An error with exactly the given text that wraps inner (like %w placed anywhere).
Error WrapText(const Error& inner, std::string text);
// An error with the given text wrapping two errors.
Error Join(const Error& a, const Error& b, std::string text);
// A failed system call: "<what>: <the system's text for errnum>", wrapping an
// error that is the system's text alone.
Error SystemError(const std::string& what, int errnum);

// True when err is target or wraps it.
bool Is(const Error& err, const Error& target);
// The first code an error made by CodeError carries in err's chain, or "".
std::string CodeOf(const Error& err);
// The error's text, "" for success.
inline std::string Text(const Error& err) { return err.text(); }
// The text at the end of err's wrap chain (first wrapped error each step):
// the system's text alone ("No such file or directory") for a SystemError
// however wrapped; the error's own text when it wraps nothing.
std::string InnermostText(const Error& err);

// A value or an error.
template <typename T>
struct [[nodiscard]] Result {
  T value{};
  Error err;
  Result() = default;
  Result(T v) : value(std::move(v)) {}    // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

}  // namespace pelmora::base

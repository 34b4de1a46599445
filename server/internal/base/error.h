// Error values: expected failures travel as values, never as exceptions.
//
// An Error is a shared, immutable node: a text, an optional snake_case code
// and the errors it wraps. A null Error means success. Sentinels are plain
// Error values compared by identity (Is walks the wrapped chain).
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace pelmora::base {

struct ErrorNode;
using Error = std::shared_ptr<const ErrorNode>;

struct ErrorNode {
  std::string text;              // the full message, as Error() in Go would give it
  std::string code;              // wire code carried by this node, may be empty
  std::vector<Error> wrapped;    // errors this one wraps
};

// A new error with the given text.
Error NewError(std::string text);
// A new error that is only a snake_case code (its text is the code).
Error CodeError(std::string code);
// An error with text "<prefix>: <inner text>" that wraps inner.
Error Wrap(const Error& inner, const std::string& prefix);
// An error with exactly the given text that wraps inner (like %w placed anywhere).
Error WrapText(const Error& inner, std::string text);
// An error with the given text wrapping two errors.
Error Join(const Error& a, const Error& b, std::string text);

// True when err is target or wraps it.
bool Is(const Error& err, const Error& target);
// The first code found in err's chain, or "".
std::string CodeOf(const Error& err);
// The error's text, "" for success.
inline std::string Text(const Error& err) { return err ? err->text : std::string(); }

// A value or an error.
template <typename T>
struct Result {
  T value{};
  Error err;
  Result() = default;
  Result(T v) : value(std::move(v)) {}  // NOLINT: implicit on purpose
  Result(Error e) : err(std::move(e)) {}  // NOLINT
  Result(T v, Error e) : value(std::move(v)), err(std::move(e)) {}
  bool ok() const { return !err; }
};

}  // namespace pelmora::base

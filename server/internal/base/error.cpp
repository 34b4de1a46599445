/*
 * Builds Error values as shared immutable nodes and searches their wrap chains. The constructors
 * differ only in which of text, code and kind they fill and what they wrap. Is, CodeOf and kindOf
 * search depth-first in wrap order, and the first match wins. InnermostText follows only the first
 * wrapped error at each step.
 */
#include "base/error.h"

#include <cstring>

namespace pelmora::base {

namespace {
Error make(std::string text, std::string code, std::string kind, std::vector<Error> wrapped = {}) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  n->code = std::move(code);
  n->kind = std::move(kind);
  n->wrapped = std::move(wrapped);
  return Error(std::move(n));
}

std::string kindOf(const Error& err) {
  if (!err) return {};
  if (!err->kind.empty()) return err->kind;
  for (const auto& w : err->wrapped) {
    std::string k = kindOf(w);
    if (!k.empty()) return k;
  }
  return {};
}
}  // namespace

const std::string& Error::text() const {
  static const std::string none;
  return node_ ? node_->text : none;
}

// CodeOf searches the whole chain first, so a CodeError wrapped deep down wins over a sentinel's
// kind at the top.
std::string Error::code() const {
  std::string c = CodeOf(*this);
  return c.empty() ? kindOf(*this) : c;
}

Error NewError(std::string text) { return make(std::move(text), {}, {}); }

// The code argument fills kind, not code, so CodeOf never sees it; only code() falls back to it.
Error NewKindError(std::string text, std::string code) { return make(std::move(text), {}, std::move(code)); }

Error CodeError(std::string code) {
  std::string text = code;
  return make(std::move(text), std::move(code), {});
}

Error Wrap(const Error& inner, const std::string& prefix) {
  // Wrapping success gives a plain error whose text is the prefix alone.
  if (!inner) return NewError(prefix);
  return WrapText(inner, prefix + ": " + inner.text());
}

Error WrapText(const Error& inner, std::string text) {
  std::vector<Error> w;
  if (inner) w.push_back(inner);
  return make(std::move(text), {}, {}, std::move(w));
}

Error Join(const Error& a, const Error& b, std::string text) {
  std::vector<Error> w;
  if (a) w.push_back(a);
  if (b) w.push_back(b);
  return make(std::move(text), {}, {}, std::move(w));
}

Error SystemError(const std::string& what, int errnum) {
  std::string why = std::strerror(errnum);
  return WrapText(NewError(why), what + ": " + why);
}

bool Is(const Error& err, const Error& target) {
  // When either side is null, they are equal only when both are null.
  if (!err || !target) return err == target;
  if (err == target) return true;
  for (const auto& w : err->wrapped)
    if (Is(w, target)) return true;
  return false;
}

std::string CodeOf(const Error& err) {
  if (!err) return {};
  if (!err->code.empty()) return err->code;
  for (const auto& w : err->wrapped) {
    std::string c = CodeOf(w);
    if (!c.empty()) return c;
  }
  return {};
}

std::string InnermostText(const Error& err) {
  const Error* e = &err;
  while (*e && !(*e)->wrapped.empty()) e = &(*e)->wrapped.front();
  return e->text();
}

}  // namespace pelmora::base

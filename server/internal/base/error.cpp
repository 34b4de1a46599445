#include "base/error.h"

namespace pelmora::base {

Error NewError(std::string text) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  return n;
}

Error CodeError(std::string code) {
  auto n = std::make_shared<ErrorNode>();
  n->text = code;
  n->code = std::move(code);
  return n;
}

Error Wrap(const Error& inner, const std::string& prefix) {
  if (!inner) return NewError(prefix);
  return WrapText(inner, prefix + ": " + inner->text);
}

Error WrapText(const Error& inner, std::string text) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  if (inner) n->wrapped.push_back(inner);
  return n;
}

Error Join(const Error& a, const Error& b, std::string text) {
  auto n = std::make_shared<ErrorNode>();
  n->text = std::move(text);
  if (a) n->wrapped.push_back(a);
  if (b) n->wrapped.push_back(b);
  return n;
}

bool Is(const Error& err, const Error& target) {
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

}  // namespace pelmora::base

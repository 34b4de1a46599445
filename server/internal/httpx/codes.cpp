/*
 * Holds the wire-code table and hands out one shared error value per code. Each value is made on
 * first request and kept for the rest of the program.
 */
#include "httpx/codes.h"

#include <map>
#include <mutex>

#include "httpx/httpx.h"

namespace pelmora::httpx {

namespace {
constexpr WireCode kCodes[] = {
    {"invalid_request", 400}, {"invalid_path", 400},     {"unauthorized", 401}, {"forbidden", 403},
    {"not_found", 404},       {"thread_busy", 409},      {"file_exists", 409},  {"nothing_to_commit", 409},
    {"file_too_large", 413},  {"unsupported_file", 415}, {"internal", 500},     {"sandbox_unavailable", 502},
    {"fs_failed", 502},       {"git_failed", 502},
};
}  // namespace

std::span<const WireCode> WireCodes() { return kCodes; }

int CodeStatus(std::string_view code) {
  // Linear scan; the first entry with the code wins.
  for (const auto& c : kCodes)
    if (c.code == code) return c.status;
  return 0;
}

std::string CatalogKey(std::string_view code) { return "errors." + std::string(code); }

base::Error ErrorOf(std::string_view code) {
  int status = CodeStatus(code);
  if (status == 0) return nullptr;
  // The lock guards the cache, which ErrorOf also fills during static initialization. Caching
  // means every call for a code returns the same Error, whose node NewError registered with the
  // status.
  static std::mutex mu;
  // std::less<> lets find take the string_view without building a string.
  static std::map<std::string, base::Error, std::less<>> made;
  std::lock_guard g(mu);
  auto it = made.find(code);
  if (it == made.end()) it = made.emplace(std::string(code), NewError(status, std::string(code))).first;
  return it->second;
}

}  // namespace pelmora::httpx

// The wire codes of the HTTP APIs: one table from each code a route answers
// with to its HTTP status and to the key under which the web catalogs keep
// its text ("errors.<code>"). The shared error values of httpx, the thread
// API and the sandbox API all take their status from it.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace pelmora::httpx {

struct WireCode {
  std::string_view code;
  int status;
};

// Every code an HTTP route answers with in the error body, by status.
std::span<const WireCode> WireCodes();
// The status of a code of the table; 0 for a code outside it.
int CodeStatus(std::string_view code);
// Where the web catalogs keep the text of a code: "errors.<code>".
std::string CatalogKey(std::string_view code);
// The shared error of a code of the table, with the table's status (see
// httpx::NewError); null for a code outside it.
base::Error ErrorOf(std::string_view code);

}  // namespace pelmora::httpx

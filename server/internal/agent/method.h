// A method of the line protocol as one row of its dispatch table.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace pelmora::agent {

using base::Ctx;
using base::Error;
using base::Json;
using base::Result;

// One request as a method sees it: the server's context and the raw params
// (null when the request has none).
struct Call {
  const Ctx& ctx;
  const Json& params;
};

// One method of the line protocol: its name, the check its params must pass
// before the call (null: none; a failure answers invalid_request) and the
// function that answers it, reading only the members it uses.
struct Method {
  std::string name;
  Error (*check)(const Json& params) = nullptr;
  std::function<Result<Json>(const Call&)> call;
};

// Runs a method: its check, then its call.
Result<Json> Invoke(const Method& m, const Call& c);

// Replies: an empty object on success, a record's JSON form, or an object
// whose one member is a listing (an empty array when empty); or the error.
inline Result<Json> ReplyDone(const Error& err) { return err ? Result<Json>(err) : Result<Json>(Json::object()); }
template <class T>
Result<Json> ReplyRecord(const Result<T>& r) {
  if (r.err) return r.err;
  return ToJSON(r.value);
}
template <class T>
Result<Json> ReplyList(const char* key, const Result<std::vector<T>>& r) {
  if (r.err) return r.err;
  Json j = Json::object();
  j[key] = ToJSONList(r.value);
  return j;
}

}  // namespace pelmora::agent

/*
 * Speaks the remote sandbox service's HTTP API for Backend. Every call goes through send, which
 * adds the bearer token and turns a status from 300 on into an error whose reason is up to 4096
 * bytes of the answer. send also hands a success body piece by piece to the caller's callback.
 * Exec posts the request with its command made ASCII, cuts the NDJSON answer into lines, and stops
 * at the first error or exit line. ReadFile keeps at most kReadLimit bytes, while List and
 * WriteFile buffer the whole body and decode it as JSON. A callback ends a transfer early by
 * returning errStop, which send turns into success.
 */
#include "sandbox/client.h"

#include <cstdio>

#include "base/text.h"

namespace pelmora::sandbox {

using base::NewError;

const Error ErrUnreachable = NewError("sandbox unreachable");
const Error ErrTooLarge = NewError("sandbox: file too large");
const Error ErrRefused = NewError("sandbox: path refused");

namespace {

// Ends a transfer early on purpose; never returned to callers.
const Error errStop = NewError("sandbox: stop reading");

// Bytes of an error answer's body kept as its reason; send ends the transfer once this many are
// read.
constexpr size_t kErrorBodyLimit = 4096;
// Longest unfinished NDJSON line Exec buffers (4 << 20 = 4194304 bytes) before it gives up on the
// stream.
constexpr size_t kMaxLine = 4 << 20;

std::string filePath(const std::string& sandbox, const char* route, const std::string& path) {
  // The path is escaped as one query value, so "/workspace/x.txt" gives
  // "?path=%2Fworkspace%2Fx.txt"; the sandbox id goes in as given.
  return "/v1/sandboxes/" + sandbox + "/" + route + "?path=" + QueryEscape(path);
}

}  // namespace

// Keeps letters, digits and "-_.~", writes a space as '+' and every other byte as %XX in
// upper-case hex (high nibble, then low): "a b&" becomes "a+b%26".
std::string QueryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

Client::Client(std::string baseURL, std::string token)
    : base_url_(std::move(baseURL)), token_(std::move(token)), http_(std::make_unique<base::HttpClient>()) {}

Result<std::shared_ptr<Client>> Client::New(const std::string& baseURL, const std::string& token) {
  std::string url = baseURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (auto err = base::RequireSecureURL(url)) return base::Wrap(err, "sandbox url " + url);
  return std::make_shared<Client>(url, token);
}

Error Client::send(const Ctx& ctx, const std::string& method, const std::string& path, const std::string& body,
                   const base::BodyFn& onBody) {
  base::HttpRequest req;
  req.method = method;
  req.url = base_url_ + path;
  req.headers.Add("Authorization", "Bearer " + token_);
  req.body = body;
  int status = 0;
  std::string reason;
  auto r = http_->Do(
      ctx, req,
      [&](const base::HttpResponse& head) -> Error {
        status = head.status;
        return nullptr;
      },
      [&](std::string_view piece) -> Error {
        // An error answer's body never reaches onBody: its first kErrorBodyLimit bytes become the
        // reason, and errStop then ends the transfer.
        if (status >= 300) {
          reason.append(piece.substr(0, kErrorBodyLimit - reason.size()));
          return reason.size() >= kErrorBodyLimit ? errStop : nullptr;
        }
        return onBody(piece);
      });
  // Status 0 means no response head arrived, whatever the cause. The error is then marked
  // ErrUnreachable and carries the transport's cause, or "no answer" when there is none.
  if (status == 0) {
    Error cause = r.err ? r.err : NewError("no answer");
    return base::Join(ErrUnreachable, cause, "sandbox unreachable: " + base::Text(cause));
  }
  // Any status from 300 on fails, redirects included: a 302 with an empty body gives "sandbox 302:
  // ". A 404 reads "file not found: <reason>" and matches ErrFileNotFound.
  if (status >= 300) {
    reason = base::TrimSpace(reason);
    if (status == 404) return base::WrapText(ErrFileNotFound, base::Text(ErrFileNotFound) + ": " + reason);
    std::string text = "sandbox " + std::to_string(status) + ": " + reason;
    if (status == 413) return base::WrapText(ErrTooLarge, std::move(text));
    if (status == 400) return base::WrapText(ErrRefused, std::move(text));
    return NewError(std::move(text));
  }
  // errStop here came from a callback that chose to stop (ReadFile's limit, Exec's final line), so
  // it counts as success.
  if (base::Is(r.err, errStop)) return nullptr;
  return r.err;
}

// Valid UTF-8 passes unchanged. Otherwise each backslash and each byte from 0x80 becomes a printf
// %b octal escape "\0NNN" (0xE9 gives "\0351"). Each single quote becomes '\'' so that all bytes
// fit one single-quoted argument, which eval then runs.
std::string ASCIICommand(const std::string& command) {
  if (base::ValidUTF8(command)) return command;
  std::string bytes;
  for (unsigned char c : command) {
    if (c == '\\' || c >= 0x80) {
      char oct[8];
      std::snprintf(oct, sizeof oct, "\\0%03o", c);
      bytes += oct;
    } else if (c == '\'') {
      bytes += "'\\''";
    } else {
      bytes += static_cast<char>(c);
    }
  }
  return "eval \"$(printf '%b' '" + bytes + "')\"";
}

Result<int> Client::Exec(const Ctx& ctx, const std::string& sandbox, const ExecRequest& asGiven, const OutFn& out) {
  // A copy, so the caller's request keeps its own command.
  ExecRequest req = asGiven;
  req.command = ASCIICommand(req.command);
  std::string buf;
  bool done = false;
  int code = -1;
  Error final;
  // Handles one stream line; true once the stream has ended with exit or error.
  auto line = [&](std::string_view l) {
    // CRLF line ends are accepted. A line that is not a JSON object or not an ExecEvent is
    // skipped, not fatal.
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    auto j = base::Parse(l);
    if (j.err || !j.value.is_object()) return false;
    ExecEvent ev;
    if (FromJSON(j.value, ev)) return false;
    // A line with output is only output, even with an exit beside it: {"out":"a","exit":1}
    // delivers "a" and the stream goes on.
    if (!ev.out.empty()) {
      if (out) out(ev.out);
      return false;
    }
    // An error outranks an exit code on the same line.
    if (!ev.error.empty()) {
      final = NewError(ev.error);
      return true;
    }
    if (ev.exit) {
      code = static_cast<int>(*ev.exit);
      return true;
    }
    return false;
  };
  Error err = send(ctx, "POST", "/v1/sandboxes/" + sandbox + "/exec", base::Encode(ToJSON(req)),
                   [&](std::string_view piece) -> Error {
                     buf.append(piece);
                     size_t start = 0;
                     // Handles each complete line in the buffer; the bytes after the last line
                     // feed wait for the next piece.
                     for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
                       // A final line returns errStop, which send turns into success, so the rest
                       // of the stream is never read.
                       if (line(std::string_view(buf).substr(start, nl - start))) {
                         done = true;
                         return errStop;
                       }
                     }
                     buf.erase(0, start);
                     // Checked after the complete lines are erased, so only the one unfinished
                     // line is measured against kMaxLine.
                     if (buf.size() > kMaxLine) return NewError("sandbox stream: line longer than 4 MiB");
                     return nullptr;
                   });
  if (!done && !err && !buf.empty() && line(buf)) done = true;  // a last line without its line feed
  if (done) {
    if (final) return {-1, final};
    return code;
  }
  // An ended context outranks the transport's error, except when no answer came at all: then the
  // ErrUnreachable error stays, so a cancelled call to an absent service still reads as
  // unreachable.
  if (ctx->IsDone()) return {-1, base::Is(err, ErrUnreachable) ? err : ctx->Err()};
  if (err) return {-1, err};
  return {-1, NewError("sandbox stream ended without exit code")};
}

Result<std::string> Client::ReadFile(const Ctx& ctx, const std::string& sandbox, const std::string& path) {
  std::string data;
  Error err = send(ctx, "GET", filePath(sandbox, "file", path), "", [&](std::string_view piece) -> Error {
    // Appends only up to kReadLimit bytes, so a file cut there reads as longer than kMaxFileSize.
    data.append(piece.substr(0, static_cast<size_t>(kReadLimit) - data.size()));
    return static_cast<int64_t>(data.size()) >= kReadLimit ? errStop : nullptr;
  });
  // On failure the bytes read so far go back with the error.
  if (err) return {data, err};
  return data;
}

namespace {
template <typename T>
Result<T> decodeBody(const std::string& body) {
  T v;
  auto j = base::Parse(body);
  if (j.err) return {v, j.err};
  Error err = FromJSON(j.value, v);
  return {v, err};
}
}  // namespace

Result<WriteResult> Client::WriteFile(const Ctx& ctx, const std::string& sandbox, const std::string& path,
                                      const std::string& data) {
  std::string body;
  // The data is the raw request body; the answer is a JSON WriteResult.
  Error err = send(ctx, "PUT", filePath(sandbox, "file", path), data, [&](std::string_view piece) -> Error {
    body.append(piece);
    return nullptr;
  });
  if (err) return err;
  return decodeBody<WriteResult>(body);
}

Result<Listing> Client::List(const Ctx& ctx, const std::string& sandbox, const std::string& path) {
  std::string body;
  Error err = send(ctx, "GET", filePath(sandbox, "ls", path), "", [&](std::string_view piece) -> Error {
    body.append(piece);
    return nullptr;
  });
  if (err) return err;
  return decodeBody<Listing>(body);
}

}  // namespace pelmora::sandbox

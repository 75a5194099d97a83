#pragma once
// HTTP/1.1 framing for the API's own server: request heads, chunked bodies,
// paths and queries, and answers. Plain functions over text, so that every
// rule can be checked on a string.
//
//   size_t end = wire::HeadEnd(buf);            // npos: the head is not all in
//   wire::Head h;
//   wire::Refusal bad = wire::ParseHead(std::string_view(buf).substr(0, end), &h);
//   if (bad.status) ...                          // answer bad.status, bad.text
#include <httplib.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace agent::http::wire {

inline constexpr size_t kNoHead = std::string_view::npos;

// A parsed request head.
struct Head {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // percent-decoded but for "%2F", for route lookup
  std::string query;   // after '?', not decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  httplib::Headers headers;
  bool keep_alive = true;  // the client lets the connection serve another request
  bool chunked = false;
  bool has_length = false;
  uint64_t length = 0;     // declared Content-Length, saturated at UINT64_MAX
  bool expect_continue = false;
};

// Why a request cannot be served: an HTTP status (0: none) and a one-line text.
// The head may not be what it seems, so what follows it cannot be told from
// a next request: the connection closes after the answer, whichever it is.
struct Refusal {
  int status = 0;
  const char* text = "";
};

// The offset just past the empty line that ends a head (CRLF or bare LF line
// ends), or kNoHead. `scanned`: the size of buf at a previous call that found
// nothing, so that a head arriving byte by byte is not searched again whole.
size_t HeadEnd(std::string_view buf, size_t scanned = 0);

// Whether a and b are equal without regard to ASCII letter case (header
// names, tokens, schemes).
bool EqualsNoCase(std::string_view a, std::string_view b);

// Parses a request line (without its line end) into method, target,
// version, path and query of out.
Refusal ParseRequestLine(std::string_view line, Head* out);

// Parses a head: the request line and the header lines, up to and including
// the empty line. Leading empty lines must have been removed. Refused as
// RFC 9112 says: an HTTP/1.1 head without Host, any head with two (400), a
// Transfer-Encoding in HTTP/1.0 (400), an Expect other than 100-continue
// (417), besides malformed lines and conflicting framing.
Refusal ParseHead(std::string_view text, Head* out);

// Percent-decodes a path, but for an escaped '/' ("%2F", "%2f"), which stays
// as sent; false on a malformed escape or an escaped NUL.
bool DecodePath(std::string_view raw, std::string* out);

// Query pairs in order, percent-decoded, '+' read as a blank; a pair with a
// malformed escape is left out.
void ParseQuery(std::string_view query, httplib::Params* out);

// Incremental reader of a chunked body. Never holds more than `limit` bytes
// of data: a chunk that would pass it is refused before its data is read.
class ChunkedReader {
 public:
  enum class Step { kNeedMore, kDone, kBad, kTooLarge };
  explicit ChunkedReader(size_t limit) : limit_(limit) {}
  // Takes bytes from `in`, appending chunk data to *body; *used tells how many
  // bytes of `in` were consumed (all of them unless the body ended inside).
  Step Feed(std::string_view in, size_t* used, std::string* body);

 private:
  enum class State { kSize, kData, kDataEnd, kTrailer, kDone };
  State state_ = State::kSize;
  size_t limit_;
  uint64_t left_ = 0;     // data bytes of the current chunk still to come
  std::string line_;      // a size or trailer line being gathered
  size_t trailer_bytes_ = 0;
};

// The reason phrase of a status code.
const char* Reason(int status);

// The bytes of an answer: status line, the route's headers (framing headers
// are the server's own), Content-Length, Date, the connection's fate, then
// the body unless head_only.
std::string Answer(const httplib::Response& res, bool keep_alive, bool head_only, int keep_alive_seconds);

// A plain-text answer of the server itself (404, 413, ...).
std::string TextAnswer(int status, std::string_view text, bool keep_alive, bool head_only,
                       int keep_alive_seconds);

}  // namespace agent::http::wire

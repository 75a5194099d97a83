/*
 * Reads and writes HTTP/1.1 messages without touching sockets. HeadEnd finds where a request head
 * stops in a growing buffer. ParseHead and ParseRequestLine turn that head into a Head record, or
 * into a Refusal with the status and text to answer. DecodePath and ParseQuery decode the target,
 * and ChunkedReader unwraps a chunked body across as many reads as it takes. Answer and TextAnswer
 * build the whole response text and write the framing headers themselves rather than taking the
 * handler's; only ChunkedReader keeps state between calls.
 */
#include "agent/http/wire.h"

#include <ctime>
#include <string>

namespace agent::http::wire {

namespace {

// Bounds the bytes held in line_ before a line end arrives, so a size line that never ends cannot
// grow without limit.
constexpr size_t kMaxChunkLine = 4096;      // a size line with its extensions
// Counts the bytes of all trailer lines of one body, line ends excluded; trailer lines are read
// and then discarded.
constexpr size_t kMaxTrailerBytes = 16384;  // all trailer lines of a body

// The HTTP token characters: letters, digits and the fifteen listed symbols. Anything else,
// including space and ':', makes a method or header name invalid.
bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!IsTokenChar(c)) return false;
  return true;
}

// Lowers ASCII only, without regard to the C locale.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }


// Strips only spaces and tabs, the optional whitespace around header values and list elements.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f on each comma-separated element of a header value, trimmed.
template <class F>
void EachElement(std::string_view v, F f) {
  // Empty elements are skipped: "a, ,b" calls f twice, with "a" and "b".
  while (!v.empty()) {
    size_t c = v.find(',');
    std::string_view e = Trim(v.substr(0, c));
    if (!e.empty()) f(e);
    if (c == std::string_view::npos) break;
    v.remove_prefix(c + 1);
  }
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; plus_is_space for query parts, keep_slash for paths (an
// escaped '/' stays as sent).
bool Unescape(std::string_view in, bool plus_is_space, bool keep_slash, std::string* out) {
  out->clear();
  out->reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // A '%' needs two hex digits after it, or the whole decode fails: "%4" and "%zz" return false,
    // while "%41" gives 'A'. An escaped slash is copied as its three bytes in the case sent, so
    // "%2f" stays "%2f".
    if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = HexDigit(in[i + 1]);
      int lo = HexDigit(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      const char d = static_cast<char>(hi * 16 + lo);
      if (d == '/' && keep_slash) {
        out->append(in.substr(i, 3));
      } else {
        out->push_back(d);
      }
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out->push_back(' ');
    } else {
      out->push_back(c);
    }
  }
  return true;
}

// One line of `text` from *pos, without its line end; false at the end.
bool NextLine(std::string_view text, size_t* pos, std::string_view* line) {
  // A last line without LF is still returned, and a CR is removed only right before the LF, so
  // bare LF line ends work as well as CRLF.
  if (*pos >= text.size()) return false;
  size_t nl = text.find('\n', *pos);
  if (nl == std::string_view::npos) nl = text.size();
  std::string_view l = text.substr(*pos, nl - *pos);
  if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
  *line = l;
  *pos = nl + 1;
  return true;
}

// Writes the Date header in its fixed GMT form; the modulo keeps both table indexes in range.
std::string HttpDate() {
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday % 7], tm.tm_mday,
                kMonths[tm.tm_mon % 12], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// These are headers Answer writes itself; a handler's copies are dropped so framing is never
// doubled or contradicted.
bool FramingHeader(std::string_view name) {
  return EqualsNoCase(name, "Content-Length") || EqualsNoCase(name, "Transfer-Encoding") ||
         EqualsNoCase(name, "Connection") || EqualsNoCase(name, "Keep-Alive") || EqualsNoCase(name, "Date");
}

// A value with CR or LF would split into an extra header line, so such headers are left out.
bool SafeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// 1xx, 204 and 304 answers carry neither a body nor Content-Length.
bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

}  // namespace

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

// Returns the offset just past the blank line that ends the head, or kNoHead. For "GET /
// HTTP/1.1\r\nHost: a\r\n\r\n", the LF after "a" is followed by CR LF, so the result is the
// buffer's size. A lone CR at the buffer's end may still become CR LF, so the search waits for
// more.
size_t HeadEnd(std::string_view buf, size_t from) {
  // An empty line not found in a buffer of n bytes cannot begin before n - 2.
  size_t pos = from >= 2 ? from - 2 : 0;
  while (true) {
    size_t nl = buf.find('\n', pos);
    if (nl == std::string_view::npos) return kNoHead;
    // An empty line: LF right after the previous LF, or CR LF.
    size_t next = nl + 1;
    if (next < buf.size() && buf[next] == '\n') return next + 1;
    if (next + 1 < buf.size() && buf[next] == '\r' && buf[next + 1] == '\n') return next + 2;
    if (next >= buf.size() || (next + 1 >= buf.size() && buf[next] == '\r')) return kNoHead;
    pos = next;
  }
}

// Exactly two spaces are required: a missing space, or a third as in "GET /a b HTTP/1.1", is
// answered 400.
Refusal ParseRequestLine(std::string_view line, Head* out) {
  // method SP target SP version.
  size_t sp1 = line.find(' ');
  size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return {400, "malformed request line"};
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (!IsToken(method) || target.empty()) return {400, "malformed request line"};
  // Only versions 1.0 and 1.1 are served; another well-shaped version such as HTTP/2.0 gets 505,
  // anything else 400.
  if (version == "HTTP/1.1" || version == "HTTP/1.0") {
    out->version = std::string(version);
  } else if (version.size() == 8 && version.substr(0, 5) == "HTTP/") {
    return {505, "HTTP version not supported"};
  } else {
    return {400, "malformed request line"};
  }
  // Control bytes, space and DEL are refused in the raw target; percent-escapes are checked later
  // by DecodePath.
  for (char c : target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return {400, "malformed request target"};
  out->method = std::string(method);
  out->target = std::string(target);

  // Absolute form: the path starts after the authority.
  std::string_view t = target;
  if (t.size() > 7 && (EqualsNoCase(t.substr(0, 7), "http://") || EqualsNoCase(t.substr(0, 8), "https://"))) {
    size_t slash = t.find('/', t.find("//") + 2);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  // Any other target that does not start with '/', such as "*", is refused.
  if (t.front() != '/') return {400, "malformed request target"};
  size_t q = t.find('?');
  std::string_view raw_path = t.substr(0, q);
  // The query is kept undecoded here; ParseQuery splits and decodes it.
  out->query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  if (!DecodePath(raw_path, &out->path)) return {400, "malformed request path"};
  return {};
}

// Parses up to the first empty line. On the first refusal it returns at once, and out may then be
// partly filled.
Refusal ParseHead(std::string_view text, Head* out) {
  size_t pos = 0;
  std::string_view line;
  if (!NextLine(text, &pos, &line)) return {400, "malformed request"};
  if (Refusal bad = ParseRequestLine(line, out); bad.status) return bad;

  // Header lines.
  const bool http10 = out->version == "HTTP/1.0";
  bool close = false, keep = false;
  bool te_seen = false;
  int hosts = 0;
  out->headers.clear();
  while (NextLine(text, &pos, &line)) {
    if (line.empty()) break;
    // Folded header lines are refused outright rather than joined.
    if (line.front() == ' ' || line.front() == '\t') return {400, "folded header lines are not accepted"};
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return {400, "malformed header line"};
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    // Whitespace before the colon makes the name fail IsToken, so "Host : a" is refused.
    if (!IsToken(name)) return {400, "malformed header line"};
    for (char c : value)
      if (c == '\0' || c == '\r' || c == '\n') return {400, "malformed header line"};

    if (EqualsNoCase(name, "Content-Length")) {
      if (value.empty()) return {400, "malformed Content-Length"};
      // Digits only, with no sign or spaces. The value saturates at UINT64_MAX instead of
      // wrapping, so a huge declared length stays huge.
      uint64_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9') return {400, "malformed Content-Length"};
        unsigned d = static_cast<unsigned>(c - '0');
        n = n > (UINT64_MAX - d) / 10 ? UINT64_MAX : n * 10 + d;
      }
      // Repeated Content-Length headers are accepted only when each gives the same number.
      if (out->has_length && out->length != n) return {400, "conflicting Content-Length headers"};
      out->has_length = true;
      out->length = n;
    } else if (EqualsNoCase(name, "Host")) {
      // Two could name two hosts; which one is meant is unknown.
      if (++hosts > 1) return {400, "more than one Host header"};
    } else if (EqualsNoCase(name, "Transfer-Encoding")) {
      // An HTTP/1.0 peer cannot frame a body so: its framing is faulty,
      // whatever else the head says.
      if (http10) return {400, "Transfer-Encoding in an HTTP/1.0 request"};
      // Only "chunked", once, is understood.
      bool other = false;
      // Since EachElement skips empties, "chunked, chunked" counts 2 and is refused, as is "gzip,
      // chunked".
      int chunked = 0;
      EachElement(value, [&](std::string_view e) {
        if (EqualsNoCase(e, "chunked")) ++chunked;
        else other = true;
      });
      // te_seen refuses a second Transfer-Encoding header, even one that also says only chunked.
      if (other || chunked != 1 || te_seen) return {501, "unsupported transfer encoding"};
      te_seen = true;
      out->chunked = true;
    } else if (EqualsNoCase(name, "Connection")) {
      // Tokens are only noted here; the outcome is decided after all headers, and close wins over
      // keep-alive.
      EachElement(value, [&](std::string_view e) {
        if (EqualsNoCase(e, "close")) close = true;
        if (EqualsNoCase(e, "keep-alive")) keep = true;
      });
    } else if (EqualsNoCase(name, "Expect")) {
      // 100-continue is the only expectation there is; an HTTP/1.0 client
      // may not wait for it, so it is not answered there.
      bool other = false;
      EachElement(value, [&](std::string_view e) {
        if (EqualsNoCase(e, "100-continue")) {
          out->expect_continue = !http10;
        } else {
          other = true;
        }
      });
      if (other) return {417, "expectation not supported"};
    }
    // Every accepted header is kept, framing ones included, and a repeated name keeps each of its
    // values.
    out->headers.emplace(std::string(name), std::string(value));
  }
  // A length and a chunked encoding together leave the framing in doubt.
  if (out->chunked && out->has_length) return {400, "both Content-Length and Transfer-Encoding"};
  // HTTP/1.1 needs exactly one Host; HTTP/1.0 may omit it.
  if (hosts == 0 && !http10) return {400, "missing Host header"};
  // HTTP/1.1 stays open unless close is named; HTTP/1.0 stays open only with keep-alive and no
  // close.
  out->keep_alive = !close && (out->version == "HTTP/1.1" || keep);
  return {};
}

// A decoded NUL is refused, so "/a%00b" fails, while "%2F" stays as sent.
bool DecodePath(std::string_view raw, std::string* out) {
  // A separator is only a '/' as sent: "/api%2Fversion" is one segment, not
  // "/api/version", so an escape never leads to another route.
  if (!Unescape(raw, false, true, out)) return false;
  return out->find('\0') == std::string::npos;
}

// Pairs split on '&' and on their first '='. A key without '=' gets an empty value, and '+'
// becomes a space. A pair with a bad escape is dropped alone, and repeated keys are all kept.
void ParseQuery(std::string_view query, httplib::Params* out) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string key, value;
    if (!Unescape(pair.substr(0, eq), true, false, &key)) continue;
    if (eq != std::string_view::npos && !Unescape(pair.substr(eq + 1), true, false, &value)) continue;
    out->emplace(std::move(key), std::move(value));
  }
}

// Consumes as much of in as it can, sets *used to the bytes taken, and appends chunk data to body.
// line_ rebuilds a size line split between calls, and left_ carries a chunk's remaining bytes, so
// the caller next feeds what follows *used. Once kDone, later calls take nothing.
ChunkedReader::Step ChunkedReader::Feed(std::string_view in, size_t* used, std::string* body) {
  size_t i = 0;
  auto done = [&](Step s) {
    *used = i;
    return s;
  };
  while (i < in.size()) {
    switch (state_) {
      case State::kSize:
      case State::kTrailer: {
        size_t nl = in.find('\n', i);
        size_t take = (nl == std::string_view::npos ? in.size() : nl) - i;
        // Checked before appending, so line_ never holds more than kMaxChunkLine bytes.
        if (line_.size() + take > kMaxChunkLine) return done(Step::kBad);
        line_.append(in.data() + i, take);
        if (nl == std::string_view::npos) {
          i = in.size();
          return done(Step::kNeedMore);
        }
        i = nl + 1;
        if (!line_.empty() && line_.back() == '\r') line_.pop_back();
        if (state_ == State::kTrailer) {
          trailer_bytes_ += line_.size();
          if (trailer_bytes_ > kMaxTrailerBytes) return done(Step::kBad);
          const bool end = line_.empty();
          line_.clear();
          if (end) {
            state_ = State::kDone;
            return done(Step::kDone);
          }
          break;
        }
        // chunk-size [ BWS ; extensions ]
        uint64_t n = 0;
        size_t k = 0;
        for (; k < line_.size(); ++k) {
          int d = HexDigit(line_[k]);
          if (d < 0) break;
          // One more hex digit would overflow 64 bits; such a size is reported as kTooLarge.
          if (n > (UINT64_MAX >> 4)) return done(Step::kTooLarge);
          n = n * 16 + static_cast<uint64_t>(d);
        }
        if (k == 0) return done(Step::kBad);
        // For "1a;name=v" the size is 26 and the extension is ignored; "1a x", or a line with no
        // leading hex digit, is kBad.
        std::string_view rest = Trim(std::string_view(line_).substr(k));
        if (!rest.empty() && rest.front() != ';') return done(Step::kBad);
        line_.clear();
        // A zero size ends the data; the trailer section, ended by an empty line, comes next.
        if (n == 0) {
          state_ = State::kTrailer;
          break;
        }
        // Written as a subtraction so a size near UINT64_MAX cannot wrap the sum. It relies on
        // body->size() not exceeding limit_, which each accepted chunk keeps true.
        if (n > limit_ - body->size()) return done(Step::kTooLarge);
        left_ = n;
        state_ = State::kData;
        break;
      }
      case State::kData: {
        // Takes what is at hand, up to the chunk's remaining bytes; the rest arrives in later
        // calls.
        size_t take = static_cast<size_t>(std::min<uint64_t>(left_, in.size() - i));
        body->append(in.data() + i, take);
        i += take;
        left_ -= take;
        if (left_ == 0) state_ = State::kDataEnd;
        break;
      }
      case State::kDataEnd: {
        // CRLF (or a bare LF) after the data.
        if (in[i] == '\r') {
          if (i + 1 >= in.size()) return done(Step::kNeedMore);  // the CR stays for the next call
          if (in[i + 1] != '\n') return done(Step::kBad);
          i += 2;
        } else if (in[i] == '\n') {
          i += 1;
        } else {
          return done(Step::kBad);
        }
        state_ = State::kSize;
        break;
      }
      case State::kDone:
        return done(Step::kDone);
    }
  }
  return done(state_ == State::kDone ? Step::kDone : Step::kNeedMore);
}

// A status not in this table still goes out, with the generic phrase "Status".
const char* Reason(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Request Entity Too Large";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "Status";
  }
}

// Builds the full response text, and a status outside 100 to 999 is sent as 200. For head_only,
// Content-Length still gives the body's size, but no body bytes follow.
std::string Answer(const httplib::Response& res, bool keep_alive, bool head_only, int keep_alive_seconds) {
  const int status = res.status < 100 || res.status > 999 ? 200 : res.status;
  const bool body = BodyAllowed(status);
  std::string out;
  out.reserve(256 + (head_only || !body ? 0 : res.body.size()));
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += Reason(status);
  out += "\r\n";
  for (const auto& [k, v] : res.headers) {
    if (FramingHeader(k) || !IsToken(k) || !SafeHeaderText(v)) continue;
    out += k;
    out += ": ";
    out += v;
    out += "\r\n";
  }
  if (body) {
    out += "Content-Length: ";
    out += std::to_string(res.body.size());
    out += "\r\n";
  }
  out += "Date: ";
  out += HttpDate();
  out += "\r\n";
  if (keep_alive) {
    out += "Connection: keep-alive\r\nKeep-Alive: timeout=";
    out += std::to_string(keep_alive_seconds);
    out += "\r\n";
  } else {
    out += "Connection: close\r\n";
  }
  out += "\r\n";
  if (body && !head_only) out += res.body;
  return out;
}

// Wraps text in a response with a UTF-8 text/plain content type and frames it through Answer, so
// the same header rules apply.
std::string TextAnswer(int status, std::string_view text, bool keep_alive, bool head_only,
                       int keep_alive_seconds) {
  httplib::Response res;
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
  return Answer(res, keep_alive, head_only, keep_alive_seconds);
}

}  // namespace agent::http::wire

// HTTP/1.1 framing of the API's server on plain strings: where a head ends,
// which heads are refused and how, what a head says about the body and the
// connection, queries, chunked bodies fed whole and byte by byte, and the
// framing headers of answers.
#include "agent/http/wire.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace agent::http::wire {
namespace {

// HeadEnd is expected to return the offset just past the blank line that closes the head, or
// kNoHead; a bare LF counts as a line end but a lone CR does not. For example, "A: b\n\r\nX" ends
// at 23, where the LF-terminated header line is followed by CRLF, while a CR inside a value never
// closes the head.
TEST(Wire, HeadEndWholeAndByteByByte) {
  struct Case {
    std::string buf;
    size_t end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\n", 18},
      {"GET / HTTP/1.1\n\n", 16},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\nBODY", 24},
      {"GET / HTTP/1.1\r\nA: b\n\r\nX", 23},
      {"GET / HTTP/1.1\r\nA: b\r\n", kNoHead},
      {"GET / HTTP/1.1\r\n\r", kNoHead},
      {"GET / HTTP/1.1\r\nA: \rb\r\n", kNoHead},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HeadEnd(c.buf), c.end) << c.buf;
    // Arriving one byte at a time, searched with the hint of what was seen.
    size_t scanned = 0, found = kNoHead;
    // The loop stops at the first hit, so bytes after the head, such as "BODY", are never fed.
    // Passing the prefix length already searched must give the same offset as one whole search.
    for (size_t n = 1; n <= c.buf.size() && found == kNoHead; ++n) {
      found = HeadEnd(std::string_view(c.buf).substr(0, n), scanned);
      scanned = n;
    }
    EXPECT_EQ(found, c.end) << "byte by byte: " << c.buf;
  }
}

// Status 0 means the head is accepted; any other value is the HTTP status the refusal should
// carry. Malformed framing gives 400, a non-1.1/1.0 version gives 505, a transfer coding other
// than a single chunked gives 501, and an expectation other than 100-continue gives 417.
TEST(Wire, HeadsThatAreRefused) {
  struct Case {
    std::string head;
    int status;
  } cases[] = {
      {"GET /api HTTP/1.1\r\nHost: a\r\n\r\n", 0},
      {"GET  /api HTTP/1.1\r\n\r\n", 400},
      {"GET /a b HTTP/1.1\r\n\r\n", 400},
      {"GET /api HTTP/2.0\r\n\r\n", 505},
      {"GET /api FOO/1.1\r\n\r\n", 400},
      {"G(T /api HTTP/1.1\r\n\r\n", 400},
      {"GET api HTTP/1.1\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\n\r\n", 400},
      {"GET /a%00b HTTP/1.1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length: 1 2\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nContent-Length:\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", 501},
      {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 501},
      {"GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nBad Name: x\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nNoColon\r\n\r\n", 400},
      // Host: one in HTTP/1.1, at most one in HTTP/1.0.
      {"GET / HTTP/1.1\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nhost: a\r\nHOST: a\r\n\r\n", 400},
      {"GET / HTTP/1.0\r\n\r\n", 0},
      {"GET / HTTP/1.0\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", 0},
      // A transfer coding in HTTP/1.0 is faulty framing, a length beside it or not.
      {"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", 400},
      // Expectations: 100-continue only.
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-Continue\r\n\r\n", 0},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 200-ok\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue, x=y\r\n\r\n", 417},
      {"POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nExpect: y\r\n\r\n", 417},
      {"GET / HTTP/1.0\r\nExpect: y\r\n\r\n", 417},
  };
  for (const auto& c : cases) {
    Head h;
    // Only the status field of ParseHead's result is checked here; the Head it fills is discarded.
    EXPECT_EQ(ParseHead(c.head, &h).status, c.status) << c.head;
  }
}

// In HTTP/1.1 a connection persists unless a Connection token says close, matched in any case and
// at any place in the list. In HTTP/1.0 it persists only with keep-alive. An oversized
// Content-Length is expected to saturate to UINT64_MAX rather than be refused. An Expect header in
// HTTP/1.0 leaves expect_continue false.
TEST(Wire, WhatAHeadSays) {
  struct Case {
    std::string head;
    bool keep_alive, chunked, has_length;
    uint64_t length;
    bool expect_continue;
    std::string path, query;
  } cases[] = {
      {"GET /api/version HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/api/version", ""},
      {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: Close\r\n\r\n", false, false, false, 0, false, "/x", ""},
      {"GET /x HTTP/1.1\r\nHost: a\r\nConnection: upgrade, close\r\n\r\n", false, false, false, 0, false, "/x", ""},
      {"GET /x HTTP/1.0\r\n\r\n", false, false, false, 0, false, "/x", ""},
      {"GET /x HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true, false, false, 0, false, "/x", ""},
      {"POST /x HTTP/1.1\r\nHost: a\r\ncontent-length: 12\r\n\r\n", true, false, true, 12, false, "/x", ""},
      {"POST /x HTTP/1.1\r\nHost: a\r\nContent-Length: 99999999999999999999999\r\n\r\n", true, false, true, UINT64_MAX, false,
       "/x", ""},
      {"POST /x HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: Chunked\r\n\r\n", true, true, false, 0, false, "/x", ""},
      {"POST /x HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", true, false, true, 3, true, "/x",
       ""},
      {"POST /x HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n", false, false, true, 3, false, "/x",
       ""},
      // An escaped '/' is no separator; other escapes are decoded.
      {"GET /debug%2Fzk?addr=a%3A1 HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/debug%2Fzk",
       "addr=a%3A1"},
      {"GET /api%2fversion HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/api%2fversion", ""},
      {"GET /api%252Fversion HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/api%2Fversion", ""},
      {"GET /api/%76ersion HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/api/version", ""},
      {"GET http://host:1/api?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", true, false, false, 0, false, "/api", "x=1"},
  };
  // Paths are percent-decoded once, except that %2F in either case stays escaped. So %252F decodes
  // to the literal %2F, and an absolute-form target loses its scheme and authority before the path
  // and query are split.
  for (const auto& c : cases) {
    Head h;
    // ASSERT stops this case before reading fields of a Head that a refused parse may have left
    // unfilled.
    ASSERT_EQ(ParseHead(c.head, &h).status, 0) << c.head;
    EXPECT_EQ(h.keep_alive, c.keep_alive) << c.head;
    EXPECT_EQ(h.chunked, c.chunked) << c.head;
    EXPECT_EQ(h.has_length, c.has_length) << c.head;
    EXPECT_EQ(h.length, c.length) << c.head;
    EXPECT_EQ(h.expect_continue, c.expect_continue) << c.head;
    EXPECT_EQ(h.path, c.path) << c.head;
    EXPECT_EQ(h.query, c.query) << c.head;
  }
}

// ParseQuery is expected to decode percent escapes and '+' as a space, and to keep repeated keys,
// counted through the multimap's count. It drops a pair whose escape is bad, gives a bare key an
// empty value and skips empty pieces between '&'.
TEST(Wire, QueryPairs) {
  struct Case {
    std::string query, key, first;
    size_t count;
  } cases[] = {
      {"addr=10.1.1.1%3A2181%2C10.1.1.2%3A2181", "addr", "10.1.1.1:2181,10.1.1.2:2181", 1},
      {"addr=a&addr=b", "addr", "a", 2},
      {"type=a+b", "type", "a b", 1},
      {"addr=%zz&addr=ok", "addr", "ok", 1},
      {"flag&x=1", "flag", "", 1},
      {"&&seconds=5&", "seconds", "5", 1},
  };
  for (const auto& c : cases) {
    httplib::Params p;
    ParseQuery(c.query, &p);
    EXPECT_EQ(p.count(c.key), c.count) << c.query;
    auto it = p.find(c.key);
    ASSERT_NE(it, p.end()) << c.query;
    EXPECT_EQ(it->second, c.first) << c.query;
  }
}

// used is the count of input bytes consumed up to the end of the trailer section. In the second
// case the 49 bytes are 9+5+3+12+3+12+2 = 46 of chunked framing plus "GET", which is left for the
// next request. limit caps the decoded body: exactly 5 bytes passes, while 6 gives kTooLarge.
TEST(Wire, ChunkedBodiesWholeAndByteByByte) {
  using Step = ChunkedReader::Step;
  struct Case {
    std::string wire;
    size_t limit;
    Step step;
    std::string body;
    // Checked only for kDone; other outcomes make no promise about it.
    size_t used;  // bytes taken when done
  } cases[] = {
      {"3\r\nabc\r\n0\r\n\r\n", 100, Step::kDone, "abc", 13},
      {"3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\nGET", 100, Step::kDone, "abc0123456789", 46},
      {"3\nabc\n0\n\n", 100, Step::kDone, "abc", 9},
      {"3 ; e\r\nabc\r\n0\r\n\r\n", 100, Step::kDone, "abc", 17},
      {"zz\r\n", 100, Step::kBad, "", 0},
      {";\r\n", 100, Step::kBad, "", 0},
      {"3\r\nabcX\r\n", 100, Step::kBad, "abc", 0},
      {"3\r\nabc\r\n3\r\ndef\r\n0\r\n\r\n", 5, Step::kTooLarge, "abc", 0},
      {"5\r\nabcde\r\n0\r\n\r\n", 5, Step::kDone, "abcde", 15},
      {"ffffffffffffffffff\r\n", 100, Step::kTooLarge, "", 0},
      {"3\r\nab", 100, Step::kNeedMore, "ab", 0},
      {std::string(5000, '1') + "\r\n", 100, Step::kBad, "", 0},
  };
  // A chunk size too large to hold gives kTooLarge, but a size line of 5000 digits gives kBad.
  // Chunk data already taken stays in body when a later error is found, as with "abc" before a bad
  // terminator.
  for (const auto& c : cases) {
    {
      // A fresh reader for the single whole-input feed, so no state leaks into the byte-by-byte
      // run below.
      ChunkedReader r(c.limit);
      std::string body;
      size_t used = 0;
      EXPECT_EQ(r.Feed(c.wire, &used, &body), c.step) << c.wire;
      EXPECT_EQ(body, c.body) << c.wire;
      if (c.step == Step::kDone) {
        EXPECT_EQ(used, c.used) << c.wire;
      }
    }
    // The same bytes one at a time, keeping what a call leaves unused.
    ChunkedReader r(c.limit);
    std::string body, pending;
    Step step = Step::kNeedMore;
    // pending accumulates bytes that Feed has not yet consumed. Erasing exactly used bytes after
    // each call means the reader never sees a byte twice. The loop ends at the first outcome other
    // than kNeedMore, which must match the whole-input result.
    for (size_t i = 0; i < c.wire.size() && step == Step::kNeedMore; ++i) {
      pending += c.wire[i];
      size_t used = 0;
      step = r.Feed(pending, &used, &body);
      pending.erase(0, used);
    }
    EXPECT_EQ(step, c.step) << "byte by byte: " << c.wire;
    EXPECT_EQ(body, c.body) << "byte by byte: " << c.wire;
  }
}

// The route's own Content-Length and Connection must be replaced by values Answer computes, and a
// header whose value contains CRLF must be left out entirely.
TEST(Wire, AnswerFraming) {
  httplib::Response res;
  res.status = 200;
  res.set_content("ok", "text/plain; charset=utf-8");
  res.set_header("Content-Length", "999");        // the server's own
  res.set_header("Connection", "upgrade");        // the server's own
  res.set_header("X-Bad", "a\r\nInjected: yes");  // cannot be written safely

  // Arguments true, false, 60 ask for a kept-alive GET answer, so Keep-Alive advertises timeout=60
  // and the body follows the head.
  std::string keep = Answer(res, true, false, 60);
  EXPECT_EQ(keep.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << keep;
  // Content-Length comes from the body "ok", which is 2 bytes, not from the 999 the route set.
  EXPECT_NE(keep.find("\r\nContent-Length: 2\r\n"), std::string::npos) << keep;
  EXPECT_NE(keep.find("\r\nConnection: keep-alive\r\nKeep-Alive: timeout=60\r\n"), std::string::npos) << keep;
  EXPECT_NE(keep.find("\r\nContent-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << keep;
  EXPECT_NE(keep.find("\r\nDate: "), std::string::npos) << keep;
  EXPECT_EQ(keep.find("999"), std::string::npos) << keep;
  EXPECT_EQ(keep.find("upgrade"), std::string::npos) << keep;
  EXPECT_EQ(keep.find("Injected"), std::string::npos) << keep;
  // The last 6 bytes are the blank line and the 2-byte body, so nothing follows the body.
  EXPECT_EQ(keep.substr(keep.size() - 6), "\r\n\r\nok");

  // Here the connection closes, which drops the Keep-Alive header, and the request was HEAD, so
  // the head ends the output.
  std::string close = Answer(res, false, true, 60);
  EXPECT_NE(close.find("\r\nConnection: close\r\n"), std::string::npos) << close;
  EXPECT_EQ(close.find("Keep-Alive"), std::string::npos) << close;
  // A HEAD answer tells the length but carries no body.
  EXPECT_NE(close.find("\r\nContent-Length: 2\r\n"), std::string::npos) << close;
  EXPECT_EQ(close.substr(close.size() - 4), "\r\n\r\n");

  httplib::Response unset;  // a route that set no status answers 200
  EXPECT_EQ(Answer(unset, true, false, 60).rfind("HTTP/1.1 200 OK\r\n", 0), 0u);
}

}  // namespace
}  // namespace agent::http::wire

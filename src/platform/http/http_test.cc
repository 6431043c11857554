/*
 * Tests the HTTP parts that need no socket: header fields, request targets, gzip coding and the
 * Mux. The table tests name the failing case through SCOPED_TRACE, and the Mux cases run a request
 * from NewRequest into a ResponseRecorder. The gzip tests take the one-shot output of Gzip as the
 * reference that the piecewise forms must match byte for byte, so a change to the compression has
 * to reach both together.
 */
#include "platform/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/http/gzip.h"
#include "platform/http/mux.h"
#include "platform/http/recorder.h"
#include "testutil/testutil.h"

namespace {

namespace http = orvel::platform::http;
namespace base = orvel::base;
using ::testing::ElementsAre;

TEST(Header, NamesIgnoreCaseAndValuesKeepOrder) {
  http::Header h;
  h.Add("Accept", "text/plain");
  h.Add("accept", "application/json");
  h.Add("X-Other", "1");
  EXPECT_EQ(h.Get("ACCEPT"), "text/plain");
  EXPECT_THAT(h.Values("Accept"), ElementsAre("text/plain", "application/json"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_FALSE(h.Has("Missing"));

  // Set replaces both Accept values although they were added under two spellings, and Del finds
  // X-Other in lower case; one field is left at the end.
  h.Set("aCCept", "*/*");
  EXPECT_THAT(h.Values("accept"), ElementsAre("*/*"));
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Fields().size(), 1u);
}

TEST(NewRequest, SplitsAndDecodesTheTarget) {
  struct Case {
    std::string target, path, escaped, query;
    bool ok;
  };
  // The path is decoded while the escaped path and the query stay as sent: "%20" becomes a space
  // but "y=%41" is left alone, and "+" is no space in a path. The refused targets are those that
  // do not start with "/" and those with a broken or cut percent escape.
  const Case cases[] = {
      {"/", "/", "/", "", true},
      {"/a%20b/c?x=1&y=%41", "/a b/c", "/a%20b/c", "x=1&y=%41", true},
      {"/q?", "/q", "/q", "", true},
      {"/plus+sign", "/plus+sign", "/plus+sign", "", true},
      {"", "", "", "", false},
      {"*", "", "", "", false},
      {"example.com/x", "", "", "", false},
      {"/bad%zz", "", "", "", false},
      {"/cut%4", "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    base::Result<http::Request> r = http::NewRequest({.target = c.target});
    // An ASSERT, because the lines below read the request or the error out of r, and the wrong one
    // of the two would not be there.
    ASSERT_EQ(r.ok(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(base::Is(r.error(), http::kErrBadTarget)) << r.error().Text();
      continue;
    }
    EXPECT_EQ(r->Path(), c.path);
    EXPECT_EQ(r->EscapedPath(), c.escaped);
    EXPECT_EQ(r->RawQuery(), c.query);
  }
}

TEST(NewRequest, TLSFlagDefaultsToCleartext) {
  // An empty target is refused above, so this also shows that the default target of Init is a
  // valid one.
  EXPECT_FALSE(http::NewRequest({})->TLS());
  EXPECT_TRUE(http::NewRequest({.tls = true})->TLS());
}

TEST(Gunzip, RefusesDamagedStreams) {
  const std::string gz = *http::Gzip("hello, hello, hello");
  EXPECT_EQ(*http::Gunzip(gz, 100), "hello, hello, hello");
  // Cuts the stream at each length from 0 to one byte short of whole; even losing just the last
  // byte must be an error and not a shorter text.
  for (size_t n = 0; n < gz.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(http::Gunzip(gz.substr(0, n), 100).ok());
  }
  // A byte after the end of the stream is refused too. The text is 19 bytes long, so a limit of 18
  // fails and a limit of 19, exactly its size, passes.
  EXPECT_FALSE(http::Gunzip(gz + "x", 100).ok());
  EXPECT_TRUE(base::Is(http::Gunzip(gz, 18).status(), http::kErrInflatedTooLarge));
  EXPECT_TRUE(http::Gunzip(gz, 19).ok());
}

TEST(GzipPieces, AreTheStreamGzipGivesInBoundedPieces) {
  // Poorly compressible, so that it takes many pieces.
  std::string in(size_t{300} << 10, '\0');
  uint32_t x = 7;
  // A fixed pseudo-random sequence: x wraps at 32 bits and its top byte is taken, so each run
  // compresses the same bytes.
  for (char& c : in) c = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  std::string joined;
  int pieces = 0;
  ORVEL_ASSERT_OK(http::GzipPieces(in, 1, [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    EXPECT_LE(piece.size(), size_t{32} << 10);
    joined.append(piece);
    ++pieces;
    return base::OkStatus();
  }));
  // 300 KiB that hardly shrink need about ten pieces of at most 32 KiB; more than two is enough to
  // show that the output was split.
  EXPECT_GT(pieces, 2);
  EXPECT_EQ(joined, *http::Gzip(in, 1));
  EXPECT_EQ(*http::Gunzip(joined, in.size()), in);

  // The receiver's error ends the stream at once and is what it returns.
  pieces = 0;
  // The second call returns the error. The count staying at 2 shows that no third piece was
  // offered after it.
  const base::Status st = http::GzipPieces(in, 1, [&](std::string_view) {
    return ++pieces == 2 ? base::Error("gone") : base::OkStatus();
  });
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_EQ(pieces, 2);
}

// However the input is cut, the writer gives the bytes Gzip gives for the
// whole, in bounded pieces; an error of the receiver ends it.
TEST(GzipWriter, GivesTheBytesOfGzipHoweverTheInputIsCut) {
  // Half poorly compressible, half repeating, so that deflate both fills
  // pieces and holds input back.
  std::string in(size_t{400} << 10, 'r');
  uint32_t x = 7;
  // Only the first 200 KiB are overwritten; the rest stays a run of 'r'.
  for (size_t i = 0; i < in.size() / 2; ++i) {
    in[i] = static_cast<char>((x = x * 1103515245 + 12345) >> 24);
  }
  const std::string want = *http::Gzip(in, 1);
  // From single bytes, which means 409600 calls of Write, to the whole input in one. 1000 does not
  // divide the size, so the last cut is a short one of 600 bytes.
  for (size_t cut : {size_t{1}, size_t{1000}, size_t{32} << 10, size_t{100} << 10, in.size()}) {
    SCOPED_TRACE(cut);
    ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<http::GzipWriter> w, http::NewGzipWriter(1));
    std::string joined;
    auto out = [&](std::string_view piece) {
      EXPECT_FALSE(piece.empty());
      EXPECT_LE(piece.size(), size_t{32} << 10);
      joined.append(piece);
      return base::OkStatus();
    };
    for (size_t at = 0; at < in.size(); at += cut) {
      ORVEL_ASSERT_OK(w->Write(std::string_view(in).substr(at, cut), out));
    }
    ORVEL_ASSERT_OK(w->Close(out));
    // Compared inside EXPECT_TRUE, so that a mismatch does not print hundreds of kilobytes of
    // binary data.
    EXPECT_TRUE(joined == want);
  }

  ORVEL_ASSERT_OK_AND_ASSIGN(std::unique_ptr<http::GzipWriter> w, http::NewGzipWriter(1));
  // The whole input in one Write is large enough to produce output before Close, so the receiver's
  // error already comes back from Write. After that Close must fail as well, even with a receiver
  // that accepts what it gets.
  const base::Status st = w->Write(in, [](std::string_view) { return base::Error("gone"); });
  EXPECT_EQ(st.error().Text(), "gone");
  EXPECT_FALSE(w->Close([](std::string_view) { return base::OkStatus(); }).ok());
}

TEST(AcceptsGzip, ReadsCodingListsWithWeights) {
  struct Case {
    std::vector<std::string> values;
    bool want;
  };
  // Coding names and the q parameter ignore case, and several fields count as one list. A weight
  // of zero or one that does not parse turns gzip off, and "x-gzip" is not taken for gzip.
  const Case cases[] = {
      {{}, false},
      {{"gzip"}, true},
      {{"br, GZIP;q=0.5"}, true},
      {{"gzip;q=0"}, false},
      {{"gzip;Q=0.0"}, false},
      {{"gzip;q=x"}, false},
      {{"identity", "deflate, gzip"}, true},
      {{"x-gzip"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values.empty() ? "(none)" : c.values.front());
    http::Header h;
    for (const std::string& v : c.values) h.Add("grpc-accept-encoding", v);
    EXPECT_EQ(http::AcceptsGzip(h, "grpc-accept-encoding"), c.want);
    EXPECT_FALSE(http::AcceptsGzip(h));  // another field
  }
}

// A handler that answers with its own name.
std::shared_ptr<http::Handler> Named(std::string name) {
  // The name is captured by value, since the handler is kept in a Mux long after this call's
  // argument is gone.
  return std::make_shared<http::HandlerFunc>(
      [name](const http::Request&, http::ResponseWriter& w) { w.Write(name).IgnoreError(); });
}

TEST(Mux, LongestPatternWins) {
  // Both hold the same patterns except "/". That one matches whatever path starts with a slash, so
  // a 404 can only be seen on the Mux without it.
  http::Mux with_root, bare;
  for (const char* p : {"/", "/metrics", "/debug/pprof/", "/debug/pprof/cmdline",
                        "/orvel.v1.CommandService/", "/orvel.v1.QueryService/"}) {
    ORVEL_ASSERT_OK(with_root.Handle(p, Named(p)));
    if (std::string_view(p) != "/") {
      ORVEL_ASSERT_OK(bare.Handle(p, Named(p)));
    }
  }
  struct Case {
    bool root;
    std::string target;
    int code;
    std::string body;      // the serving pattern
    std::string location;  // for 301
  };
  // The body names the pattern that served the request, which is how a case tells which handler
  // was chosen. A redirect is expected even where "/" is registered: it comes before the search
  // for a shorter subtree.
  const Case cases[] = {
      {true, "/", 200, "/", ""},
      {true, "/index.html", 200, "/", ""},
      {true, "/metrics", 200, "/metrics", ""},
      {true, "/metrics/x", 200, "/", ""},  // exact patterns serve no subtree
      {true, "/metricsx", 200, "/", ""},
      {true, "/orvel.v1.CommandService/Acknowledge", 200, "/orvel.v1.CommandService/", ""},
      {true, "/orvel.v1.QueryService/ListHosts", 200, "/orvel.v1.QueryService/", ""},
      {true, "/orvel.v1.CommandServiceX", 200, "/", ""},
      {true, "/debug/pprof/", 200, "/debug/pprof/", ""},
      {true, "/debug/pprof/heap", 200, "/debug/pprof/", ""},
      {true, "/debug/pprof/cmdline", 200, "/debug/pprof/cmdline", ""},
      {true, "/debug/pprof/cmdline/x", 200, "/debug/pprof/", ""},
      {true, "/debug/ppro%66/heap", 200, "/debug/pprof/", ""},  // matched decoded
      {true, "/debug/pprof", 301, "", "/debug/pprof/"},
      {true, "/debug/pprof?seconds=5", 301, "", "/debug/pprof/?seconds=5"},
      {true, "/orvel.v1.QueryService", 301, "", "/orvel.v1.QueryService/"},
      {false, "/debug/pprof", 301, "", "/debug/pprof/"},
      {false, "/metrics", 200, "/metrics", ""},
      {false, "/", 404, "404 page not found\n", ""},
      {false, "/nothing/here", 404, "404 page not found\n", ""},
      {false, "/debug", 404, "404 page not found\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + (c.root ? " with /" : " without /"));
    ORVEL_ASSERT_OK_AND_ASSIGN(http::Request req, http::NewRequest({.target = c.target}));
    http::ResponseRecorder w;
    (c.root ? with_root : bare).Serve(req, w);
    EXPECT_EQ(w.Code(), c.code);
    EXPECT_EQ(w.Body(), c.body);
    EXPECT_EQ(w.Header().Get("Location"), c.location);
    // NotFound labels its answer as plain text and forbids content sniffing; a handler's answer is
    // not checked for these fields.
    if (c.code == 404) {
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Mux, RefusesBadRegistrations) {
  http::Mux mux;
  ORVEL_ASSERT_OK(mux.Handle("/x", Named("x")));
  struct Case {
    std::string pattern;
    std::shared_ptr<http::Handler> handler;
    std::string error;
  };
  // The last case repeats "/x", which was registered before the table; the others fail on the
  // pattern or the handler alone.
  const Case cases[] = {
      {"", Named("a"), "http: invalid pattern \"\""},
      {"x/", Named("a"), "http: invalid pattern \"x/\""},
      {"/y", nullptr, "http: nil handler for \"/y\""},
      {"/x", Named("again"), "http: multiple registrations for \"/x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    base::Status st = mux.Handle(c.pattern, c.handler);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

}  // namespace

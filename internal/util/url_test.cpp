/*
 * Checks the URL helpers against fixed tables: parsing into parts and writing back, escaping, and
 * decoding. Most tests walk a local list of cases and print the input text on failure, so a broken
 * row can be found by its text. Parsing and unescaping return a result that holds either a value
 * or an error, and the tests look at which it is before reading the table's values. Query parsing
 * is the lenient exception, as it yields a map even when an escape is malformed.
 */
#include "internal/util/url.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace quarn {
namespace {

TEST(ParseURL, SplitsAndWritesBack) {
  struct Case {
    std::string raw;
    std::string scheme, host, hostname, port, path, query, fragment;
  };
  // The scheme is lower-cased while the host keeps its case. User details stay out of Host, and
  // IPv6 brackets stay in Host but not in Hostname. Without a scheme, "api.example.com/v1" is all
  // path and has no host.
  const Case cases[] = {
      {"HTTPS://Api.Example.com:8443/v1/?a=1#f", "https", "Api.Example.com:8443", "Api.Example.com",
       "8443", "/v1/", "a=1", "f"},
      {"http://user:pw@127.0.0.1/x", "http", "127.0.0.1", "127.0.0.1", "", "/x", "", ""},
      {"http://[::1]:6060/debug", "http", "[::1]:6060", "::1", "6060", "/debug", "", ""},
      {"http://h", "http", "h", "h", "", "", "", ""},
      {"/relative/path", "", "", "", "", "/relative/path", "", ""},
      {"api.example.com/v1", "", "", "", "", "api.example.com/v1", "", ""},
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    // ASSERT ends the test here because the checks below dereference u.
    ASSERT_TRUE(u) << c.raw << ": " << u.error().message();
    EXPECT_EQ(u->Scheme, c.scheme) << c.raw;
    EXPECT_EQ(u->Host, c.host) << c.raw;
    EXPECT_EQ(u->Hostname(), c.hostname) << c.raw;
    EXPECT_EQ(u->Port(), c.port) << c.raw;
    EXPECT_EQ(u->Path, c.path) << c.raw;
    EXPECT_EQ(u->RawQuery, c.query) << c.raw;
    EXPECT_EQ(u->Fragment, c.fragment) << c.raw;
  }
  EXPECT_EQ(ParseURL("HTTPS://Api.Example.com:8443/v1/?a=1#f")->String(),
            "https://Api.Example.com:8443/v1/?a=1#f");
  // The user name and the lone "?" with nothing after it must both survive writing back.
  EXPECT_EQ(ParseURL("http://u@h/p?")->String(), "http://u@h/p?");
  // The text before the colon reads as a scheme, so a bare host and port does not give a Host and
  // Port.
  EXPECT_EQ(ParseURL("localhost:8080")->Opaque, "8080");
}

TEST(ParseURL, RefusesMalformedText) {
  struct Case {
    std::string raw, error;
  };
  // The first text has both a space in its host and a line feed; the control character is the
  // fault reported.
  const Case cases[] = {
      {"http://a b\n", "parse \"http://a b\\n\": net/url: invalid control character in URL"},
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:8x/", "parse \"http://h:8x/\": invalid port \":8x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"a:b/c", ""},  // an opaque URL with scheme "a": fine
  };
  for (const auto& c : cases) {
    auto u = ParseURL(c.raw);
    if (c.error.empty()) {
      EXPECT_TRUE(u) << c.raw;
      continue;
    }
    ASSERT_FALSE(u) << c.raw;
    EXPECT_EQ(u.error().message(), c.error);
  }
}

TEST(URLEscape, SegmentsAndQueries) {
  // Slashes inside an id must not make new path segments; the reserved set a segment may
  // hold stays readable.
  EXPECT_EQ(PathEscape("team/tool v2"), "team%2Ftool%20v2");
  EXPECT_EQ(PathEscape("a@b:c=d$e&f+g"), "a@b:c=d$e&f+g");
  EXPECT_EQ(PathEscape("x?y;z,%"), "x%3Fy%3Bz%2C%25");
  EXPECT_EQ(PathEscape("\xe4\xb8\xad"), "%E4%B8%AD");
  // A space becomes "+" here, so a real plus has to become "%2B" to stay distinct.
  EXPECT_EQ(QueryEscape(" a+b&c=d/é"), "+a%2Bb%26c%3Dd%2F%C3%A9");
  // Keys sorted whatever order they were added in; empty values kept.
  QueryValues values;
  values["q"] = " pdf tools";
  values["limit"] = "20";
  values["empty"] = "";
  EXPECT_EQ(EncodeQuery(values), "empty=&limit=20&q=+pdf+tools");
  EXPECT_EQ(EncodeQuery({}), "");
}

TEST(PercentDecoding, PathSegmentsQueryComponentsAndQueries) {
  struct Case {
    std::string text;
    std::optional<std::string> path, query;  // nullopt: refused
  };
  // The two decoders differ only on "+", which stays a plus in a path and becomes a space in a
  // query.
  const Case cases[] = {
      {"a%20b+c", "a b+c", "a b c"},
      {"%2F..%2e", "/...", "/..."},
      {"caf%C3%A9", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad%zz", std::nullopt, std::nullopt},
      {"cut%4", std::nullopt, std::nullopt},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    auto p = PathUnescape(c.text);
    auto q = QueryUnescape(c.text);
    EXPECT_EQ(p.has_value(), c.path.has_value()) << c.text;
    EXPECT_EQ(q.has_value(), c.query.has_value()) << c.text;
    if (p && c.path) {
      EXPECT_EQ(*p, *c.path) << c.text;
    }
    if (q && c.query) {
      EXPECT_EQ(*q, *c.query) << c.text;
    }
  }
  EXPECT_EQ(PathUnescape("x%zz").error().message(), "invalid URL escape \"%zz\"");

  URLQuery query = ParseURLQuery("a=1&a=2&b=x+y&&c&bad=%zz%41");
  EXPECT_EQ(query["a"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(FirstQueryValue(query, "b"), "x y");
  EXPECT_EQ(FirstQueryValue(query, "c"), "");
  // QueryUnescape refuses "%zz" outright, but here it is kept and the valid "%41" after it still
  // decodes to "A".
  EXPECT_EQ(FirstQueryValue(query, "bad"), "%zzA") << "a malformed escape stays as written";
  // A missing key reads the same as "c", which is present without a value.
  EXPECT_EQ(FirstQueryValue(query, "missing"), "");
}

}  // namespace
}  // namespace quarn

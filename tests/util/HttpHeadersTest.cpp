#include "util/HttpHeaders.h"

#include <gtest/gtest.h>

#include <climits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/AllocCounter.h"
#include "support/TestSupport.h"
#include "util/AppendStr.h"
#include "util/Pathname.h"
#include "util/TcpChannel.h"

namespace {

std::vector<std::string> splitLines(const std::string& text, const std::string& sep = "\n") {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find(sep, at)) != std::string::npos; at = nl + sep.size()) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
}

using Row = std::vector<std::string>;
std::vector<Row> rows(const std::string& name) {
    return testsupport::dataRows("HttpHeadersTest/" + name);
}

struct Parsed {
    explicit Parsed(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) {
            Str s(l);
            h.addParsedHeaderLine(&s, nullptr);
        }
    }
    HttpHeaders h;
};

// Header lines joined by ";;", as the data files give them.
std::vector<std::string> headerLines(const std::string& joined) {
    return joined.empty() ? std::vector<std::string>{} : splitLines(joined + ";;", ";;");
}

// ---------------------------------------------------------------- feeding the request parser

struct Outcome {
    int status = -1;  // 0 complete, -1 waiting for more, else the exception's status
    uint32_t method = 0;
    int version = -1;
    std::string url;
    std::vector<std::string> headers;  // "key=value", key as key() gives it
    size_t consumed = 0;

    bool operator==(const Outcome&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
    os << "{status " << o.status << ", method " << o.method << ", version " << o.version
       << ", url \"" << o.url << "\", consumed " << o.consumed << ", headers";
    for (const std::string& h : o.headers) os << " [" << h << "]";
    return os << "}";
}

// Feeds `text` in pieces of the given sizes (the last size repeats) and
// parses after each.
Outcome parseInPieces(const std::string& text, std::vector<size_t> sizes) {
    auto buffer = std::make_unique<TcpAsyncDataBuffer>();
    HttpServerRequestParser parser;
    HttpServerRequest request;
    Outcome o;
    size_t fed = 0;
    try {
        for (size_t i = 0;; ++i) {
            const size_t want = std::min(sizes[std::min(i, sizes.size() - 1)], text.size() - fed);
            fed += buffer->_rbuf.write(text.data() + fed, want);
            if (parser.parse(*buffer, &request)) {
                o.status = 0;
                break;
            }
            if (fed == text.size()) break;
        }
    } catch (const HttpException& e) {
        o.status = int(e.status());
    }
    o.consumed = fed - buffer->bytesAvailable();
    o.method = request.firstLine._method;
    o.version = request.firstLine._version;
    o.url = std::string(request.firstLine._url);
    for (const HttpHeader& h : request.headers) {
        o.headers.push_back(std::string(h.key()) + "=" + std::string(h.value()));
    }
    return o;
}

Outcome parseWhole(const std::string& text) { return parseInPieces(text, {text.size() + 1}); }

// Every split into two reads, and byte by byte, give what one read gives.
void expectSplitInvariant(const std::string& text, const Outcome& whole) {
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        ASSERT_EQ(parseInPieces(text, {cut, text.size()}), whole) << "cut at " << cut;
    }
    ASSERT_EQ(parseInPieces(text, {1}), whole) << "byte by byte";
}

constexpr int V10 = HTTPVERSION_1_0;

TEST(HttpServerRequestParser, HeadsParseAlikeHoweverSplit) {
    const std::map<std::string, uint32_t> methods = {
        {"-", 0}, {"GET", HttpMethod::GET}, {"POST", HttpMethod::POST}};
    const std::map<std::string, int> versions = {
        {"0.9", HTTPVERSION_0_9}, {"1.0", V10}, {"1.1", HTTPVERSION_1_1}};
    for (const Row& r : rows("request-heads")) {
        SCOPED_TRACE(r[0]);
        const Outcome whole = parseWhole(r[0]);
        EXPECT_EQ(std::tie(whole.status, whole.method, whole.version, whole.url),
                  std::tuple(std::stoi(r[1]), methods.at(r[2]), versions.at(r[3]), r[4]));
        EXPECT_EQ(whole.headers.size(), std::stoul(r[5]));
        expectSplitInvariant(r[0], whole);
    }
}

TEST(HttpServerRequestParser, KeepsValuesAsReceivedAndLeavesWhatFollows) {
    const std::string head =
        "PUT /x HTTP/1.1\r\nx-custom-Key:\tv1 \r\nCONTENT-length: 3\r\nA: 1\r\n  two\r\n\r\n";
    const Outcome o = parseWhole(head + "abcGET");
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.consumed, head.size());
    const std::vector<std::string> expected = {"x-custom-Key=v1 ", "Content-Length=3", "A=1 two"};
    EXPECT_EQ(o.headers, expected);

    // Printed back as received, control characters dropped.
    Parsed p({"x-Y:  a\001b", "Date: d"});
    Str added("v");
    p.h.addDestructive(HttpHeader::__pkey_server, added);
    AppendStr out;
    p.h.appendTo(&out);
    EXPECT_EQ(Str::from(out), "x-Y:  ab\r\nDate: d\r\nServer: v\r\n");
}

std::string headWithHeaders(size_t n) {
    std::string s = "GET / HTTP/1.1\r\n";
    for (size_t i = 0; i < n; ++i) s += "H" + std::to_string(i) + ": v\r\n";
    return s;
}

TEST(HttpServerRequestParser, LimitsHoldAtTheirEdgeAndAnswerOnePast) {
    const size_t chunk = 4096;
    EXPECT_EQ(parseInPieces(std::string(100, '\n') + "GET / HTTP/1.1\r\n\r\n", {chunk}).status, 0);
    EXPECT_EQ(parseInPieces(std::string(101, '\n') + "GET / HTTP/1.1\r\n\r\n", {chunk}).status,
              400);

    EXPECT_EQ(parseInPieces(headWithHeaders(200) + "\r\n", {chunk}).status, 0);
    // The 201st line starts discarding; the answer waits for the head's end.
    EXPECT_EQ(parseInPieces(headWithHeaders(201), {chunk}).status, -1);
    const std::string tooMany = headWithHeaders(201) + "\r\n";
    const Outcome o = parseInPieces(tooMany + "NEXT", {chunk});
    EXPECT_EQ(std::tie(o.status, o.consumed), std::tuple(413, tooMany.size()));

    // The size counts line bytes without their ends: 14 for the request line.
    const size_t limit = HttpHeaderParserHelper::MAX_HEAD_SIZE;
    auto withValue = [](size_t n) {
        return "GET / HTTP/1.1\r\nX: " + std::string(n, 'v') + "\r\n\r\n";
    };
    EXPECT_EQ(parseInPieces(withValue(limit - 14 - 3), {chunk}).status, 0);
    EXPECT_EQ(parseInPieces(withValue(limit - 14 - 2), {chunk}).status, 413);
    EXPECT_EQ(parseInPieces(withValue(limit - 14 - 2), {1000000}).status, 413);

    auto withUrl = [](size_t n) {
        return "GET /" + std::string(n - 14, 'u') + " HTTP/1.1\r\nHost: h\r\n\r\n";
    };
    const Outcome atLimit = parseInPieces(withUrl(limit), {chunk});
    EXPECT_EQ(atLimit.status, 413);  // the line fits, the Host line then overflows
    const std::string tooLong = withUrl(limit + 1);
    for (size_t piece : {chunk, size_t(1) << 16}) {
        const Outcome u = parseInPieces(tooLong + "NEXT", {piece});
        EXPECT_EQ(std::tie(u.status, u.consumed, u.method, u.version),
                  std::tuple(414, tooLong.size(), 0u, V10));
    }
}

TEST(HttpServerRequestParser, DiscardingFindsTheHeadEndAcrossEveryLineEnding) {
    // After the limit, "\n\n", "\r\n\r\n", "\n\r\n" and "\r\n\n" all end the
    // head; "\r\r\n" alone does not.
    const std::string big = headWithHeaders(201);
    for (const char* tail : {"\n", "\r\n", "x\r\r\n\n", "x\r\n\r\r\n\r\n"}) {
        SCOPED_TRACE(tail);
        const std::string head = big + tail;
        const Outcome whole = parseInPieces(head + "Z", {head.size()});
        EXPECT_EQ(std::tie(whole.status, whole.consumed), std::tuple(413, head.size()));
        for (size_t cut = big.size() - 2; cut <= head.size(); ++cut) {
            ASSERT_EQ(parseInPieces(head + "Z", {cut, 1}).consumed, head.size()) << cut;
        }
    }
}

TEST(HttpServerRequestParser, AWarmConnectionParsesWithoutAllocating) {
    if (!alloccounter::available()) GTEST_SKIP() << "allocations can't be counted here";
    const std::string head =
        "GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: test\r\n"
        "Accept: */*\r\nCookie: a=b\r\nX-Other: 1\r\n\r\n";
    auto buffer = std::make_unique<TcpAsyncDataBuffer>();
    HttpServerRequestParser parser;
    HttpServerRequest request;
    auto once = [&] {
        buffer->_rbuf.write(head.data(), head.size());
        EXPECT_TRUE(parser.parse(*buffer, &request));
        EXPECT_EQ(request.headers.size(), 5u);
        request.clear(&parser.freeList());
    };
    once();
    once();
    {
        alloccounter::Scope scope;
        for (int i = 0; i < 10; ++i) once();
        EXPECT_EQ(scope.allocations(), 0);
    }
    // A huge line's string is let go, not kept for the next request.
    const std::string big = "GET / HTTP/1.1\r\nX: " + std::string(400000, 'x') + "\r\n\r\n";
    for (size_t at = 0; at < big.size();) {
        at += buffer->_rbuf.write(big.data() + at, big.size() - at);
        if (parser.parse(*buffer, &request)) break;
    }
    request.clear(&parser.freeList());
    for (const Str& s : parser.freeList()) EXPECT_LE(s.capacity(), 8192u);
}

// ---------------------------------------------------------------- the client parser

TEST(HttpClientResponseParser, StatusLines) {
    for (const Row& r : rows("status-lines")) {
        SCOPED_TRACE(r[0]);
        for (size_t cut = 0; cut <= r[0].size(); ++cut) {
            HttpClientResponseParser parser;
            HttpClientResponse response;
            int status = -1;
            try {
                StrSegment first(r[0].data(), cut), second(r[0].data() + cut, r[0].size() - cut);
                if (parser.parse(&first, &response) || parser.parse(&second, &response)) status = 0;
            } catch (const HttpException& e) {
                status = int(e.status());
            }
            ASSERT_EQ(status, std::stoi(r[1])) << cut;
            if (status != 0) continue;
            EXPECT_EQ(response.firstLine._status, std::stoul(r[2]));
            EXPECT_EQ(response.firstLine._description, StrSegment(r[3]));
        }
    }
    // An overlong status line is refused even when it comes whole.
    HttpClientResponseParser parser;
    HttpClientResponse response;
    const std::string longLine = "HTTP/1.1 200 " + std::string(512000, 'x') + "\r\n\r\n";
    StrSegment in(longLine.data(), longLine.size());
    EXPECT_THROW(parser.parse(&in, &response), HttpRequestEntityTooLargeException);
}

// ---------------------------------------------------------------- header meanings

TEST(HttpHeaders, TokenListHeaders) {
    for (const Row& r : rows("token-lists")) {
        SCOPED_TRACE(r[0]);
        Parsed p(headerLines(r[0]));
        EXPECT_EQ(p.h.hasKeepalive(), std::stoi(r[1]));
        EXPECT_EQ(p.h.transferEncoding(), std::stoi(r[2]));
        EXPECT_EQ(p.h.expects(), std::stoi(r[3]));
    }
}

TEST(HttpHeaders, Encodings) {
    using A = HttpCompressionAlgorithm;
    for (const Row& r : rows("encodings")) {
        const Parsed p({r[0] + ": " + r[1]});
        const A got = r[0] == "Accept-Encoding" ? p.h.acceptEncoding() : p.h.contentEncoding();
        EXPECT_EQ(got.flags(), std::stoi(r[2], nullptr, 0)) << r[0] << ": " << r[1];
    }
    Parsed two({"Content-Encoding: gzip", "Content-Encoding: br"});
    EXPECT_EQ(two.h.contentEncoding().flags(), 0x80);

    const std::pair<uint8_t, const char*> names[] = {
        {0, "identity"}, {A::FLAG_GZIP | A::FLAG_ZSTD, "gzip,zstd"}, {0x81, "?"}};
    for (const auto& [flags, name] : names) EXPECT_EQ(Str::from(A(flags)), name);
    AppendStr out;
    A(A::FLAG_ZSTD | A::FLAG_GZIP)._appendAcceptEncodingHeaderTo(&out);
    EXPECT_EQ(Str::from(out), "Accept-Encoding: gzip, zstd\r\n");
}

TEST(HttpHeaders, ContentTypesAndCredentials) {
    StrSegment boundary;
    Parsed multipart(
        {"Content-Type: Multipart/Form-Data ; charset=x; BOUNDARY=\"a b\"; boundary=c"});
    ASSERT_TRUE(multipart.h.getMultipartBoundary(&boundary));
    EXPECT_EQ(boundary, StrSegment("a b"));
    Parsed noBoundary({"Content-Type: multipart/form-data"});
    ASSERT_TRUE(noBoundary.h.getMultipartBoundary(&boundary));
    EXPECT_TRUE(boundary.empty());
    Parsed json({"Content-Type: application/JSON; charset=UTF-8"});
    EXPECT_FALSE(json.h.getMultipartBoundary(&boundary));
    EXPECT_TRUE(Parsed({"X-Requested-With: xmlhttprequest"}).h.isAjax());

    // A first header that isn't Basic is passed over.
    Parsed auth({"Authorization: Bearer x", "Authorization: basic  QWxhZGRpbjpvcGVuIHNlc2FtZQ=="});
    Str user, password;
    ASSERT_TRUE(auth.h.getBasicAuthenticationCredentials(&user, &password));
    EXPECT_EQ(user, "Aladdin");
    EXPECT_EQ(password, "open sesame");
    for (const char* bad : {"Authorization: Basic", "Authorization: Basic !!!!",
                            "Authorization: Basic bm9jb2xvbg==" /* "nocolon" */}) {
        EXPECT_FALSE(Parsed({bad}).h.getBasicAuthenticationCredentials(&user, &password)) << bad;
    }
    HttpHeaders made;
    made.addBasicAuthentication("u:x", "p\xC3\xA9");
    made.setBasicAuthentication("user", "pw:1");
    ASSERT_EQ(made.size(), 1u);
    ASSERT_TRUE(made.getBasicAuthenticationCredentials(&user, &password));
    EXPECT_EQ(user + "|" + password, "user|pw:1");

    EXPECT_EQ(HttpHeaders::requestBasicAuthWithoutHeader("My \"realm\"~\x01\xC3\xA9!"),
              "Basic realm=\"My realm!\"");
    EXPECT_EQ(HttpHeaders::requestBasicAuthWithoutHeader(""), "Basic");
}

TEST(HttpHeaders, ContentDispositionFilenames) {
    for (const Row& r : rows("dispositions")) {
        Pathname name;
        Row got{r[0]};
        if (Parsed({"Content-Disposition: " + r[0]}).h.getContentDispositionFilename(&name)) {
            got.push_back(name.c_str());
        }
        EXPECT_EQ(got, r);
    }
}

TEST(HttpHeaders, CookiesAreReadFromEveryCookieHeader) {
    Parsed p({"Cookie: a=1; b = \"two; x\" ;c=3 ", "Other: x", "Cookie: d=; e=\"open",
              "Cookie: noeq; f=6"});
    HttpHeaders::const_cookie_iterator it(p.h);
    std::string got;
    for (StrSegment name, value; it.getNext(&name, &value);) {
        got += std::string(name) + "=" + std::string(value) + "|";
    }
    EXPECT_EQ(got, "a=1|b=two; x|c=3|d=|");
}

TEST(HttpHeaders, AddCookieChecksThenRenders) {
    for (const Row& b : rows("bad-cookies")) {
        HttpCookie c;
        c.name = b[0], c.value = b[1], c.path = b[2], c.domain = b[3];
        HttpHeaders h;
        try {
            h.addCookie(c);
            ADD_FAILURE() << b[4];
        } catch (const HttpInternalErrorException& e) {
            EXPECT_EQ(e.what(), b[4]);
            EXPECT_EQ(e.status(), 500u);
        }
    }

    HttpCookie c;
    c.name = "id", c.value = "a1", c.domain = "example.com", c.path = "/app";
    c.secure = c.httpOnly = c.hasLifetime = true;
    auto rendered = [&](long lifetime, int sameSite) {
        c.lifetimeSeconds = lifetime, c.sameSite = sameSite;
        HttpHeaders h;
        h.addCookie(c);
        AppendStr out;
        h.appendTo(&out);
        return Str::from(out);
    };
    const char* common = "Set-Cookie: id=a1; Domain=example.com; Path=/app; Secure; HttpOnly";
    EXPECT_EQ(rendered(-1, 1),
              std::string(common) + "; Expires=Thu, 01 Jan 1970 00:00:00 GMT; SameSite=Lax\r\n");
    EXPECT_EQ(rendered(0, 3), std::string(common) + "; SameSite=None\r\n");
    EXPECT_EQ(rendered(0, 2), std::string(common) + "; SameSite\r\n");
    // A lifetime past any writable date: Max-Age alone, no overflow.
    EXPECT_EQ(rendered(LONG_MAX, 0),
              std::string(common) + "; Max-Age=" + std::to_string(LONG_MAX) + "\r\n");

    // The expiry is now plus the lifetime, read back through the date parser.
    const int64_t before = Timeval::now().sec();
    const Str line = rendered(86400, 0);
    const int64_t after = Timeval::now().sec();
    const size_t at = line.find("; Max-Age=86400; Expires=");
    ASSERT_NE(at, Str::npos) << line;
    Parsed back({"Date: " + line.substr(at + 25, 29)});
    Timeval expires;
    ASSERT_TRUE(back.h.begin()->parseTimeInto(&expires));
    EXPECT_GE(expires.sec(), before + 86400);
    EXPECT_LE(expires.sec(), after + 86400);
}

TEST(HttpHeaders, UserAgents) {
    for (const Row& r : rows("user-agents")) {
        HttpUserAgent ua;
        const bool known = mem_parse_into(r[0].data(), r[0].size(), &ua);
        EXPECT_EQ(known, ua._e != HttpUserAgent::USER_AGENT_UNKNOWN);
        EXPECT_EQ((Row{r[0], std::string(Str::from(ua)), ua.isIE6() ? "1" : "0"}), r);
    }
}

// ---------------------------------------------------------------- preconditions

TEST(HttpHeaders, Preconditions) {
    const time_t t = 784111777;
    HttpEtagValue etag;
    etag.set("v1", false);
    HttpLastModifiedValue lm;
    for (const Row& r : rows("preconditions")) {
        SCOPED_TRACE(r[0] + " modified+" + r[1] + " etag " + r[2]);
        Parsed p(headerLines(r[0]));
        if (r[1] != "-") {
            lm.set(Timeval(t + std::stoi(r[1]), 0));
        } else {
            lm.clear();
        }
        const HttpEtagValue* e = r[2] == "1" ? &etag : nullptr;
        EXPECT_EQ(p.h.checkPreconditions(lm, e), std::stoul(r[3]));
        EXPECT_EQ(p.h.checkPreconditionsSoFar(lm, e), std::stoul(r[4]));
    }
}

TEST(HttpHeaders, PutPreconditions) {
    const Timeval mtime(784111777, 0);
    for (const Row& r : rows("put-preconditions")) {
        EXPECT_EQ(Parsed({r[0]}).h.verifyPutPreconditions(r[1] == "1", &mtime, "e1"), r[2] == "1")
            << r[0] << (r[1] == "1" ? " (exists)" : "");
    }
}

TEST(HttpHeaders, StrippingForRedirectsAndNotModified) {
    HttpHeaders h;
    using K = const HttpHeader::predefined_key*;
    for (const auto& [k, v] : {std::pair<K, const char*>(&HttpHeader::__qkey_date, "x"),
                               {&HttpHeader::__pkey_server, "s"},
                               {&HttpHeader::__qkey_x_last_modified, "lm"},
                               {&HttpHeader::__qkey_content_type, "text/plain"},
                               {&HttpHeader::__qkey_connection, "close"},
                               {&HttpHeader::__pkey_vary, "Cookie"}}) {
        Str s(v);
        h.addDestructive(*k, s);
    }
    HttpHeaders copy = h;
    h.stripHeadersFor304NotModified();
    EXPECT_FALSE(h.has(HttpHeader::__qkey_date));
    copy.stripHeadersFor303SeeOther();
    AppendStr out;
    h.appendTo(&out);
    copy.appendTo(&out);
    EXPECT_EQ(Str::from(out),
              "Date: x\r\nServer: s\r\nConnection: close\r\nVary: Cookie\r\n"
              "Date: x\r\nServer: s\r\nLast-Modified: lm\r\nConnection: close\r\nVary: Cookie\r\n");
}

// ---------------------------------------------------------------- values

TEST(HttpHeaders, ReplyValues) {
    HttpEtagValue e;
    e.set("abc", false);
    AppendStr out;
    e.render(&out);
    e.renderForceWeak(&out);
    e.set("w", true);
    e.renderForceWeak(&out);
    EXPECT_EQ(Str::from(out), "ETag: \"abc\"\r\nETag: W/\"abc\"\r\nETag: W/\"w\"\r\n");

    HttpLastModifiedValue lm;
    ASSERT_TRUE(lm.set(Timeval(784111777, 500)));
    EXPECT_EQ(lm.line(), StrSegment("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_FALSE(lm.set(Timeval(253402300800, 0)));  // year 10000 doesn't fit the line

    struct VaryCase {
        std::vector<const char*> adds;
        const char* text;
    };
    const VaryCase vary[] = {
        {{"Cookie", "user-agent,authorization, accept-language"},
         "Accept-Language, Cookie, Authorization, User-Agent"},
        {{"Cookie", "X-Custom", "Origin"}, "*"},
    };
    for (const VaryCase& c : vary) {
        HttpVaryHeaderValue value;
        for (const char* a : c.adds) value.add(a);
        AppendStr o;
        value.appendTo(&o);
        EXPECT_EQ(Str::from(o), c.text);
    }

    EXPECT_STREQ(HttpMethod(HttpMethod::GET | HttpMethod::POST).c_str(), "???");
    EXPECT_EQ(HttpMethod::getMethodByName("DELETE"), HttpMethod::DELETE);
    EXPECT_EQ(HttpMethod::getMethodByName("delete"), HttpMethod::UNKNOWN);

    Str escaped;
    print_http_header_value_with_escaping(&escaped, "a\"b\\c\r\n\t\x7f\xff~", 11);
    EXPECT_EQ(escaped, "a\\\"b\\\\c\\r\\n\\t\\x7f\\xff~");
}

TEST(HttpServerRequestFirstLine, UrlPieces) {
    for (const Row& r : rows("url-pieces")) {
        HttpServerRequestFirstLine l;
        Str line = Str("GET ") + r[0] + " HTTP/1.1";
        l.setDestructive(line);
        StrSegment path, params, query;
        l.urlPieces(&path, &params, &query);
        const std::string p(path), pa(params), q(query);
        l.removeFirstUrlElement();
        EXPECT_EQ((Row{r[0], p, pa, q, std::string(l._url)}), r);
    }
}

// ---------------------------------------------------------------- outside oracles

// GNU date writes the RFC 1123, RFC 1036 and asctime forms; each must parse
// back to its time.
TEST(HttpHeaders, DatesFromOutsideParseBack) {
    std::vector<int64_t> times = {0, 784111777, 951782400 /* 2000-02-29 */, 2147483647,
                                  4102444799 /* 2099-12-31 */};
    for (int64_t t = 1; t < 4000000000; t = t * 7 + 12345) times.push_back(t);
    testsupport::ScratchDir dir;
    std::string dates;
    for (int64_t t : times) dates += "@" + std::to_string(t) + "\n";
    testsupport::writeFile(dir / "dates", dates);
    auto check = [&](const std::string& out, bool twoDigitYear) {
        std::vector<std::string> lines = splitLines(out);
        ASSERT_EQ(lines.size(), times.size()) << out;
        for (size_t i = 0; i < times.size(); ++i) {
            // Two-digit years are read as 1969 to 2068; four-digit ones
            // from 1971 on.
            if (twoDigitYear ? times[i] >= 3124137600 : times[i] < 31536000) continue;
            Parsed p({"If-Modified-Since: " + lines[i] + " trailing"});
            Timeval got;
            ASSERT_TRUE(p.h.begin()->parseTimeInto(&got)) << lines[i];
            EXPECT_EQ(got.sec(), times[i]) << lines[i];
        }
    };
    for (const auto& [format, twoDigitYear] : {std::pair("+%a, %d %b %Y %H:%M:%S GMT", false),
                                               std::pair("+%A, %d-%b-%y %H:%M:%S GMT", true),
                                               std::pair("+%a %b %e %H:%M:%S %Y", false)}) {
        SCOPED_TRACE(format);
        check(testsupport::runProcess({"/usr/bin/date", "-u", "-f", dir / "dates", format},
                                      {"LC_ALL=C"})
                  .out,
              twoDigitYear);
    }
}

// Heads recorded from curl and wrk; Python's http.client reads the same
// request line and header list out of each.
TEST(HttpServerRequestParser, RealHeadsMatchPythonsReading) {
    const char* names[] = {"curl-get",          "curl-post-expect", "curl-chunked",
                           "curl-auth-cookies", "curl-compressed",  "wrk"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path =
            std::string(TARVEX_SOURCE_DIR "/tests/data/http-heads/") + name + ".http";
        const std::string head = testsupport::readFile(path);
        const Outcome whole = parseWhole(head);
        ASSERT_EQ(whole.status, 0);
        EXPECT_EQ(whole.consumed, head.size());

        const auto py = testsupport::runProcess(
            {"/usr/bin/env", "python3",
             TARVEX_SOURCE_DIR "/tests/data/HttpHeadersTest/read_head.py", path});
        std::vector<std::string> ours = {HttpMethod(whole.method).c_str() + (" " + whole.url)};
        for (std::string h : whole.headers) {
            const size_t eq = h.find('=');
            for (size_t i = 0; i < eq; ++i) h[i] = char(tolower(h[i]));
            ours.push_back(h);
        }
        EXPECT_EQ(ours, splitLines(py.out)) << py.err;
    }
}

}  // namespace

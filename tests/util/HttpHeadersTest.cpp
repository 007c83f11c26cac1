#include "util/HttpHeaders.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "support/AllocCounter.h"
#include "support/TestSupport.h"
#include "util/AppendStr.h"
#include "util/Pathname.h"
#include "util/TcpChannel.h"

namespace {

std::vector<std::string> splitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(text.substr(at, nl - at));
    }
    return lines;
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

constexpr uint32_t GET = HttpMethod::GET, POST = HttpMethod::POST;
constexpr int V09 = HTTPVERSION_0_9, V10 = HTTPVERSION_1_0, V11 = HTTPVERSION_1_1;

TEST(HttpServerRequestParser, HeadsParseAlikeHoweverSplit) {
    struct Case {
        const char* head;
        int status;
        uint32_t method;
        int version;
        const char* url;
        size_t headers;
    };
    const Case cases[] = {
        {"GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n", 0, GET, V11, "/a?b=1", 1},
        {"get / http/1.0\n\n", 0, GET, V10, "/", 0},  // any case, bare LF
        {"\r\n\r\nPOST /p HTTP/1.1\r\nA: 1\r\n \t\r\n", 0, POST, V11, "/p", 1},
        {"GET / HTTP/1.00\r\n\r\n", 0, GET, V10, "/", 0},
        {"GET / HTTP/1.2\r\n\r\n", 0, GET, V11, "/", 0},
        {"GET / HTTP/1.01\r\n\r\n", 0, GET, V11, "/", 0},
        {"GET / junk HTTP/1.1\r\n\r\n", 0, GET, V11, "/", 0},
        {"GET / HTTP/1.1 HTTP/1.x\r\n\r\n", 0, GET, V11, "/", 0},
        {"GET / HTTP/1\r\nA: b\r\n\r\n", 0, GET, V09, "/", 0},  // 0.9: no headers read
        {"GET http://host HTTP/1.1\r\n\r\n", 0, GET, V11, "/", 0},
        {"GET HTTPS://host:8/x/y HTTP/1.1\r\n\r\n", 0, GET, V11, "/x/y", 0},
        {"GET http://a HTTP/1.1\r\n\r\n", 0, GET, V11, "http://a", 0},
        {"GET / HTTP/1.1\r\nA: 1\r\n\tmore\r\n B\r\n\r\n", 0, GET, V11, "/", 1},
        {"POST / HTTP/1\r\n\r\n", 400, 0, V10, "/", 0},
        {"GET / HTTP/2.0\r\n\r\n", 505, 0, V10, "/", 0},
        {"GET / HTTP/10.0\r\n\r\n", 505, 0, V10, "/", 0},
        {"GET\r\n\r\n", 400, 0, V10, "/", 0},
        {"GET / HTTP/1.1\r\n continued\r\n\r\n", 400, GET, V11, "/", 0},
        {"GET / HTTP/1.1\r\nKey : v\r\n\r\n", 400, GET, V11, "/", 0},
        {"GET / HTTP/1.1\r\n: v\r\n\r\n", 400, GET, V11, "/", 0},
        {"GET / HTTP/1.1\r\nNo colon\r\n\r\n", 400, GET, V11, "/", 0},
        {"GET / HTTP/1.1\r\nK\x01: v\r\n\r\n", 400, GET, V11, "/", 0},
        {"BREW /pot HTTP/1.1\r\nA: 1\r\n\r\n", 501, 0, V11, "/pot", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const Outcome whole = parseWhole(c.head);
        EXPECT_EQ(whole.status, c.status);
        EXPECT_EQ(whole.method, c.method);
        EXPECT_EQ(whole.version, c.version);
        EXPECT_EQ(whole.url, c.url);
        EXPECT_EQ(whole.headers.size(), c.headers);
        expectSplitInvariant(c.head, whole);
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
    HttpHeaders h;
    for (const char* line : {"x-Y:  a\x01"
                             "b",
                             "Date: d"}) {
        Str s(line);
        h.addParsedHeaderLine(&s, nullptr);
    }
    Str added("v");
    h.addDestructive(HttpHeader::__pkey_server, added);
    AppendStr out;
    h.appendTo(&out);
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
    EXPECT_EQ(o.status, 413);
    EXPECT_EQ(o.consumed, tooMany.size());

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
        EXPECT_EQ(u.status, 414);
        EXPECT_EQ(u.consumed, tooLong.size());
        EXPECT_EQ(u.method, 0u);
        EXPECT_EQ(u.version, V10);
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
        EXPECT_EQ(whole.status, 413);
        EXPECT_EQ(whole.consumed, head.size());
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
    struct Case {
        const char* head;
        int status;  // the exception's, or 0
        unsigned code;
        const char* description;
    };
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\nA: b\r\n\r\n", 0, 200, "OK"},
        {"HTTP/1.0 404  Not  Found\r\n\r\n", 0, 404, "Not  Found"},
        {"HTTP/1.1 301\r\n\r\n", 0, 301, ""},
        {"HTTP/1.1 600 Odd\r\n\r\n", 500, 0, ""},
        {"HTTP/1.1 99 Low\r\n\r\n", 500, 0, ""},
        {"HTTP/1.1\r\n\r\n", 400, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        for (size_t cut = 0; cut <= strlen(c.head); ++cut) {
            HttpClientResponseParser parser;
            HttpClientResponse response;
            int status = -1;
            try {
                StrSegment first(c.head, cut), second(c.head + cut, strlen(c.head) - cut);
                if (parser.parse(&first, &response) || parser.parse(&second, &response)) status = 0;
            } catch (const HttpException& e) {
                status = int(e.status());
            }
            ASSERT_EQ(status, c.status) << cut;
            if (status != 0) continue;
            EXPECT_EQ(response.firstLine._status, c.code);
            EXPECT_EQ(response.firstLine._description, StrSegment(c.description));
        }
    }
    // An overlong status line is refused even when it comes whole.
    HttpClientResponseParser parser;
    HttpClientResponse response;
    const std::string longLine = "HTTP/1.1 200 " + std::string(512000, 'x') + "\r\n\r\n";
    StrSegment in(longLine.data(), longLine.size());
    EXPECT_THROW(parser.parse(&in, &response), HttpRequestEntityTooLargeException);

    HttpClientResponseFirstLine empty;
    EXPECT_EQ(Str::from(empty), "Uninitialized HttpClientResponse structure");
}

// ---------------------------------------------------------------- header meanings

struct Parsed {
    explicit Parsed(std::vector<const char*> lines) {
        for (const char* l : lines) {
            Str s(l);
            h.addParsedHeaderLine(&s, nullptr);
        }
    }
    HttpHeaders h;
};

TEST(HttpHeaders, TokenListHeaders) {
    struct Case {
        std::vector<const char*> lines;
        int keepalive, transfer, expects;
    };
    const Case cases[] = {
        {{}, 2, 0, 0},
        {{"Connection: keep-alive"}, 1, 0, 0},
        {{"Connection: Keep-Alive, close"}, 0, 0, 0},
        {{"Connection: Upgrade", "connection: CLOSE"}, 0, 0, 0},
        {{"Transfer-Encoding: chunked"}, 2, 1, 0},
        {{"Transfer-Encoding: identity, Chunked"}, 2, 1, 0},
        {{"Transfer-Encoding: chunked, chunked"}, 2, 2, 0},
        {{"Transfer-Encoding: chunked", "Transfer-Encoding: chunked"}, 2, 2, 0},
        {{"Transfer-Encoding: gzip, chunked"}, 2, 2, 0},
        {{"Expect: 100-Continue"}, 2, 0, 1},
        {{"Expect: 100-continue, x"}, 2, 0, 2},
    };
    for (const Case& c : cases) {
        Parsed p(c.lines);
        SCOPED_TRACE(c.lines.size() ? *c.lines.begin() : "none");
        EXPECT_EQ(p.h.hasKeepalive(), c.keepalive);
        EXPECT_EQ(p.h.transferEncoding(), c.transfer);
        EXPECT_EQ(p.h.expects(), c.expects);
    }
}

TEST(HttpHeaders, Encodings) {
    using A = HttpCompressionAlgorithm;
    struct Case {
        const char* accept;
        uint8_t accepted;
    };
    const Case accept[] = {
        {"gzip, deflate, br", A::FLAG_GZIP | A::FLAG_BROTLI},
        {"gzip;q=0", 0},
        {"gzip; q=0.000, br;Q=\"0\"", 0},
        {"gzip;q=0.0.0", A::FLAG_GZIP},  // two dots are no zero
        {"gzip;q=0.5, zstd;q=, br;q=.", A::FLAG_GZIP | A::FLAG_ZSTD | A::FLAG_BROTLI},
        {"x-gzip", A::FLAG_GZIP},
        {"X-gzip;q=1", A::FLAG_GZIP},
        {"x-br", 0},
        {"gzipped, brotli", 0},
        {"*, identity", 0},
        {"GZIP ;level=1", A::FLAG_GZIP},
    };
    for (const Case& c : accept) {
        Parsed p({(std::string("Accept-Encoding: ") + c.accept).c_str()});
        EXPECT_EQ(p.h.acceptEncoding().flags(), c.accepted) << c.accept;
    }
    const Case content[] = {
        {"gzip", A::FLAG_GZIP}, {"x-gzip", A::FLAG_GZIP}, {"X-GZIP", A::FLAG_GZIP},
        {"br", A::FLAG_BROTLI}, {"zstd", A::FLAG_ZSTD},   {"identity", 0},
        {"deflate", 0x80},      {"gzip, br", 0x80},       {"x-br", 0x80},
    };
    for (const Case& c : content) {
        Parsed p({(std::string("Content-Encoding: ") + c.accept).c_str()});
        EXPECT_EQ(p.h.contentEncoding().flags(), c.accepted) << c.accept;
    }
    Parsed two({"Content-Encoding: gzip", "Content-Encoding: br"});
    EXPECT_EQ(two.h.contentEncoding().flags(), 0x80);

    const std::pair<uint8_t, const char*> names[] = {
        {0, "identity"}, {A::FLAG_GZIP | A::FLAG_ZSTD, "gzip,zstd"}, {0x81, "?"}};
    for (const auto& [flags, name] : names) EXPECT_EQ(Str::from(A(flags)), name);
    AppendStr out;
    A(A::FLAG_ZSTD | A::FLAG_GZIP)._appendAcceptEncodingHeaderTo(&out);
    A(A::FLAG_BROTLI)._appendContentEncodingHeaderTo(&out);
    EXPECT_EQ(Str::from(out), "Accept-Encoding: gzip, zstd\r\nContent-Encoding: br\r\n");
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
    EXPECT_TRUE(json.h.isJson());
    EXPECT_FALSE(json.h.isFormUrlEncoded());
    EXPECT_TRUE(Parsed({"X-Requested-With: xmlhttprequest"}).h.isAjax());

    // The example of RFC 7617; a first header that isn't Basic is passed over.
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
    struct Case {
        const char* value;
        const char* name;  // null: none
    };
    const Case cases[] = {
        {"attachment; filename=\"a b.txt\"", "a b.txt"},
        {"form-data; name=field; filename=f.txt", "f.txt"},
        {"form-data; filename=f.txt; name=field", "f.txt"},
        {"form-data; name=field", "field"},
        {"attachment; filename*=UTF-8''%E2%82%AC%20rates.txt; filename=plain.txt",
         "\u20ac rates.txt"},
        {"attachment; filename*=iso-8859-1'en'%A3%20rates", "\u00a3 rates"},
        {"attachment; filename*=UTF-8''%zz; filename=plain.txt", "plain.txt"},
        {"attachment; filename*=no-such-charset''x; filename=plain.txt", "plain.txt"},
        {"attachment; filename*=UTF-8'x", nullptr},
        {"attachment", nullptr},
        {"attachment; size=3", nullptr},
    };
    for (const Case& c : cases) {
        Parsed p({(std::string("Content-Disposition: ") + c.value).c_str()});
        Pathname name;
        EXPECT_EQ(p.h.getContentDispositionFilename(&name), c.name != nullptr) << c.value;
        if (c.name != nullptr) {
            EXPECT_EQ(name, c.name) << c.value;
        }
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
    struct Bad {
        const char* name;
        const char* value;
        const char* path;
        const char* domain;
        const char* message;
    };
    const Bad bad[] = {
        {"", "v", "", "", "addCookie() called with an empty name"},
        {"a~b", "v", "", "", "addCookie() called with an invalid name"},
        {"a", "v;", "", "", "addCookie() called with an invalid value"},
        {"a", "v", "/a;b", "", "addCookie() called with an invalid path"},
        {"a", "v", "/\x7f", "", "addCookie() called with an invalid path"},
        {"a", "v", "", "ex_ample.com", "addCookie() called with an invalid domain name"},
        {"a", "v", "", "example.com.",
         "addCookie() called with an invalid domain name ending in '.'"},
    };
    for (const Bad& b : bad) {
        HttpCookie c;
        c.name = b.name, c.value = b.value, c.path = b.path, c.domain = b.domain;
        HttpHeaders h;
        try {
            h.addCookie(c);
            ADD_FAILURE() << b.message;
        } catch (const HttpInternalErrorException& e) {
            EXPECT_STREQ(e.what(), b.message);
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
    Parsed back({("Date: " + line.substr(at + 25, 29)).c_str()});
    Timeval expires;
    ASSERT_TRUE(back.h.begin()->parseTimeInto(&expires));
    EXPECT_GE(expires.sec(), before + 86400);
    EXPECT_LE(expires.sec(), after + 86400);
}

TEST(HttpHeaders, UserAgents) {
    struct Case {
        const char* ua;
        const char* parsed;
        bool ie6;
    };
    const Case cases[] = {
        {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
         "Chrome/120.0.0.0 Safari/537.36",
         "Chrome 120.0.0.0", false},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_1) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.1 Safari/605.1.15",
         "Safari 605.1.15", false},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 "
         "(KHTML, like Gecko) Version/17.0 Mobile/15E148 Safari/604.1",
         "iOS 17.0", false},
        {"Mozilla/5.0 (X11; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0", "Firefox 121.0",
         false},
        {"Opera/9.80 (Windows NT 6.1) Presto/2.12.388 Version/12.18", "Opera 9.80", false},
        {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1)", "IE 6.0", true},
        {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)", "IE 8.0", false},
        {"Mozilla/5.0 (compatible; MSIE 10.0; Windows NT 6.2)", "IE 10.0", false},
        {"Mozilla/5.0 (Trident/7.0; rv 11.0) like Gecko", "IE 11.0", false},
        {"curl/7.88.1", "?", false},
    };
    for (const Case& c : cases) {
        HttpUserAgent ua;
        const bool known = mem_parse_into(c.ua, strlen(c.ua), &ua);
        EXPECT_EQ(known, ua._e != HttpUserAgent::USER_AGENT_UNKNOWN);
        EXPECT_EQ(Str::from(ua), c.parsed) << c.ua;
        EXPECT_EQ(ua.isIE6(), c.ie6) << c.ua;
    }
}

// ---------------------------------------------------------------- preconditions

TEST(HttpHeaders, Preconditions) {
    const char* date = "Sun, 06 Nov 1994 08:49:37 GMT";  // 784111777
    const time_t t = 784111777;
    HttpEtagValue etag;
    etag.set("v1", false);
    HttpLastModifiedValue lm;

    struct Case {
        std::vector<const char*> lines;
        time_t mtime;  // 0: no last-modified
        bool withEtag;
        http_status_code_t full, soFar;
    };
    const std::string ims = std::string("If-Modified-Since: ") + date;
    const std::string ius = std::string("If-Unmodified-Since: ") + date;
    const Case cases[] = {
        {{}, t, true, 200, 200},
        {{ims.c_str()}, t, false, 304, 304},
        {{ims.c_str()}, t + 1, false, 200, 200},
        {{ius.c_str()}, t + 1, false, 412, 412},
        {{ius.c_str()}, t, false, 200, 200},
        {{"If-None-Match: \"x\", W/\"v1\""}, t, true, 304, 304},
        {{"If-None-Match: *"}, 0, true, 304, 304},
        {{"If-Match: \"x\""}, 0, true, 412, 412},
        {{"If-Match: \"x\", v1"}, 0, true, 200, 200},
        {{"If-Match: \"\", \"v1"}, 0, true, 412, 412},  // an unclosed quote ends the list
        // A matching tag overrides a failed date test; a failed one doesn't.
        {{ius.c_str(), "If-Match: \"v1\""}, t + 1, true, 200, 200},
        {{ius.c_str(), "If-Match: \"v2\""}, t + 1, true, 412, 412},
        // With tags in the request they decide: a changed tag means a body.
        {{ims.c_str(), "If-None-Match: \"v2\""}, t, true, 200, 200},
        // Not all validators known: no verdict yet.
        {{ims.c_str(), "If-None-Match: \"v1\""}, t, false, 304, 0},
        {{ims.c_str(), "If-None-Match: \"v1\""}, 0, true, 304, 0},
        {{"If-Modified-Since: garbage"}, t, false, 200, 200},
    };
    for (const Case& c : cases) {
        Parsed p(c.lines);
        SCOPED_TRACE(c.lines.size() ? *c.lines.begin() : "none");
        if (c.mtime != 0) {
            lm.set(Timeval(c.mtime, 0));
        } else {
            lm.clear();
        }
        const HttpEtagValue* e = c.withEtag ? &etag : nullptr;
        EXPECT_EQ(p.h.checkPreconditions(lm, e), c.full);
        EXPECT_EQ(p.h.checkPreconditionsSoFar(lm, e), c.soFar);
    }
}

TEST(HttpHeaders, PutPreconditions) {
    struct Case {
        const char* line;
        bool exists, mayPut;
    };
    const Case cases[] = {
        {"X: none", false, true},
        {"If-Match: *", true, true},
        {"If-Match: *", false, false},
        {"If-Match: \"a\", \"e1\"", true, true},
        {"If-Match: \"a\"", true, false},
        {"If-None-Match: *", false, true},
        {"If-None-Match: *", true, false},
        {"If-None-Match: \"e1\"", true, false},
        {"If-None-Match: \"e2\"", true, true},
        {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT", true, false},
        {"If-Unmodified-Since: Sun, 06 Nov 1994 08:49:36 GMT", false, true},
    };
    const Timeval mtime(784111777, 0);
    for (const Case& c : cases) {
        EXPECT_EQ(Parsed({c.line}).h.verifyPutPreconditions(c.exists, &mtime, "e1"), c.mayPut)
            << c.line << (c.exists ? " (exists)" : "");
    }
}

TEST(HttpHeaders, StrippingForRedirectsAndNotModified) {
    HttpHeaders h;
    auto add = [&](const HttpHeader::predefined_key& k, const char* v) {
        Str s(v);
        h.addDestructive(k, s);
    };
    Str v("x");
    h.addDestructive(HttpHeader::__qkey_date, v);
    add(HttpHeader::__pkey_server, "s");
    add(HttpHeader::__qkey_x_last_modified, "lm");
    add(HttpHeader::__qkey_content_type, "text/plain");
    add(HttpHeader::__qkey_connection, "close");
    add(HttpHeader::__pkey_vary, "Cookie");
    HttpHeaders copy = h;
    h.stripHeadersFor304NotModified();
    AppendStr out;
    h.appendTo(&out);
    EXPECT_EQ(Str::from(out), "Date: x\r\nServer: s\r\nConnection: close\r\nVary: Cookie\r\n");
    EXPECT_FALSE(h.has(HttpHeader::__qkey_date));

    copy.stripHeadersFor303SeeOther();
    out.clear();
    copy.appendTo(&out);
    EXPECT_EQ(Str::from(out),
              "Date: x\r\nServer: s\r\nLast-Modified: lm\r\nConnection: close\r\nVary: Cookie\r\n");
}

// ---------------------------------------------------------------- values

TEST(HttpHeaders, ReplyValues) {
    HttpEtagValue e;
    EXPECT_FALSE(e.valid());
    e.set("abc", false);
    AppendStr out;
    e.render(&out);
    e.renderForceWeak(&out);
    e.set("w", true);
    e.renderForceWeak(&out);
    EXPECT_EQ(Str::from(out), "ETag: \"abc\"\r\nETag: W/\"abc\"\r\nETag: W/\"w\"\r\n");
    EXPECT_EQ(e.getValue(), StrSegment("w"));

    HttpLastModifiedValue lm;
    EXPECT_EQ(Str::from(lm), "?");
    ASSERT_TRUE(lm.set(Timeval(784111777, 500)));
    EXPECT_EQ(lm.line(), StrSegment("Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\n"));
    EXPECT_EQ(Str::from(lm), "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_FALSE(lm.set(Timeval(253402300800, 0)));  // year 10000 doesn't fit the line

    struct VaryCase {
        std::vector<const char*> adds;
        const char* text;
    };
    const VaryCase vary[] = {
        {{"origin, Accept-Encoding"}, "Accept-Encoding, Origin"},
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

    out.clear();
    HttpMethod(HttpMethod::PATCH | HttpMethod::GET | HttpMethod::HEAD).appendSetTo(&out);
    EXPECT_EQ(Str::from(out), "GET,HEAD,PATCH");
    EXPECT_STREQ(HttpMethod(HttpMethod::GET | HttpMethod::POST).c_str(), "???");
    EXPECT_EQ(HttpMethod::getMethodByName("DELETE"), HttpMethod::DELETE);
    EXPECT_EQ(HttpMethod::getMethodByName("delete"), HttpMethod::UNKNOWN);

    Str escaped;
    print_http_header_value_with_escaping(&escaped, "a\"b\\c\r\n\t\x7f\xff~", 11);
    EXPECT_EQ(escaped, "a\\\"b\\\\c\\r\\n\\t\\x7f\\xff~");
}

TEST(HttpServerRequestFirstLine, UrlPieces) {
    struct Case {
        const char* url;
        const char* path;
        const char* params;
        const char* query;
        const char* withoutFirst;
    };
    const Case cases[] = {
        {"/a/b;p=1?q=2", "/a/b", "p=1", "q=2", "/b;p=1?q=2"},
        {"/a?x;y", "/a", "", "x;y", "/"},
        {"//api/v1/", "//api/v1/", "", "", "/v1/"},
        {"/only", "/only", "", "", "/"},
    };
    for (const Case& c : cases) {
        HttpServerRequestFirstLine l;
        Str line = Str("GET ") + c.url + " HTTP/1.1";
        l.setDestructive(line);
        StrSegment path, params, query;
        l.urlPieces(&path, &params, &query);
        EXPECT_EQ(path, StrSegment(c.path)) << c.url;
        EXPECT_EQ(params, StrSegment(c.params)) << c.url;
        EXPECT_EQ(query, StrSegment(c.query)) << c.url;
        l.removeFirstUrlElement();
        EXPECT_EQ(l._url, StrSegment(c.withoutFirst)) << c.url;
    }
}

// ---------------------------------------------------------------- outside oracles

// Python's email.utils.formatdate(usegmt=True) for RFC 1123, GNU date for the
// RFC 1036 and asctime forms; each must parse back to its time.
TEST(HttpHeaders, DatesFromOutsideParseBack) {
    std::vector<int64_t> times = {0, 784111777, 951782400 /* 2000-02-29 */, 2147483647,
                                  4102444799 /* 2099-12-31 */};
    for (int64_t t = 1; t < 4000000000; t = t * 7 + 12345) times.push_back(t);
    testsupport::ScratchDir dir;
    std::string dates;
    for (int64_t t : times) dates += "@" + std::to_string(t) + "\n";
    testsupport::writeFile(dir / "dates", dates);
    std::vector<std::string> argv = {"/usr/bin/env", "python3", "-c",
                                     "import sys, email.utils\nfor t in sys.argv[1:]: "
                                     "print(email.utils.formatdate(int(t), usegmt=True))"};
    for (int64_t t : times) argv.push_back(std::to_string(t));
    const auto rfc1123 = testsupport::runProcess(argv);
    const auto rfc1036 = testsupport::runProcess(
        {"/usr/bin/date", "-u", "-f", dir / "dates", "+%A, %d-%b-%y %H:%M:%S GMT"}, {"LC_ALL=C"});
    const auto asctime = testsupport::runProcess(
        {"/usr/bin/date", "-u", "-f", dir / "dates", "+%a %b %e %H:%M:%S %Y"}, {"LC_ALL=C"});

    auto check = [&](const std::string& out, bool twoDigitYear) {
        std::vector<std::string> lines = splitLines(out);
        ASSERT_EQ(lines.size(), times.size()) << out;
        for (size_t i = 0; i < times.size(); ++i) {
            // Two-digit years are read as 1969 to 2068; four-digit ones
            // from 1971 on.
            if (twoDigitYear ? times[i] >= 3124137600 : times[i] < 31536000) continue;
            Parsed p({("If-Modified-Since: " + lines[i] + " trailing").c_str()});
            Timeval got;
            ASSERT_TRUE(p.h.begin()->parseTimeInto(&got)) << lines[i];
            EXPECT_EQ(got.sec(), times[i]) << lines[i];
        }
    };
    check(rfc1123.out, false);
    check(rfc1036.out, true);
    check(asctime.out, false);
}

// Heads recorded from curl and wrk; Python's http.client reads the same
// header list out of each.
TEST(HttpServerRequestParser, RealHeadsMatchPythonsReading) {
    const char* names[] = {"curl-get",          "curl-post-expect", "curl-chunked",
                           "curl-auth-cookies", "curl-compressed",  "wrk"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const std::string path =
            std::string(TARVEX_SOURCE_DIR "/tests/data/http-heads/") + name + ".http";
        const std::string head = testsupport::readFile(path);
        const Outcome ours = parseWhole(head);
        ASSERT_EQ(ours.status, 0);
        EXPECT_EQ(ours.consumed, head.size());
        expectSplitInvariant(head, ours);

        const auto py = testsupport::runProcess(
            {"/usr/bin/env", "python3", "-c",
             "import sys, io, http.client\n"
             "f = open(sys.argv[1], 'rb'); f.readline()\n"
             "for k, v in http.client.parse_headers(f).items(): print(k.lower() + '=' + v)",
             path});
        std::vector<std::string> ourLower;
        for (std::string h : ours.headers) {
            const size_t eq = h.find('=');
            for (size_t i = 0; i < eq; ++i) h[i] = char(tolower(h[i]));
            ourLower.push_back(h);
        }
        EXPECT_EQ(ourLower, splitLines(py.out)) << py.err;
    }
    const Outcome upload = parseWhole(
        testsupport::readFile(TARVEX_SOURCE_DIR "/tests/data/http-heads/curl-post-expect.http"));
    EXPECT_EQ(upload.method, POST);
}

}  // namespace

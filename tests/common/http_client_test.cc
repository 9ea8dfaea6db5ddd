/*
 * Exercises the blocking HTTP client end to end. HTTPRequest builds a URL from a credential's
 * endpoint (or its scheme and host), path and queries. The client sends the request to a
 * TestHttpServer running in the same process, and the tests check both the response and the
 * request the server recorded. Request and FastClient build the common request and a client with
 * short timeouts. Reading server.Count() before and after each exchange shows whether anything
 * reached the server. Refusals, size caps, timeouts, redirects, refused connections and TLS
 * verification are each checked through status codes.
 */
#include "common/http_client.h"

#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/http_server/test_http_server.h"
#include "tests/support/temp_dir.h"

namespace mirafs {
namespace common {
namespace {

using testing::HasSubstr;
using testing::Not;
using testing_support::RecordedRequest;
using testing_support::TestCertificates;
using testing_support::TestHttpServer;
using testing_support::TestReply;

// Builds a request whose URL is the endpoint followed by the path. BuildUrl fills request->url
// from the credential before the request is handed to the client.
std::shared_ptr<HTTPRequest> Request(HTTPRequest::HTTPMethod method, const std::string& endpoint,
                                     const std::string& path) {
  HTTPRequest::HTTPCred cred;
  cred.method = method;
  cred.endpoint = endpoint;
  cred.path = path;
  auto request = std::make_shared<HTTPRequest>(cred);
  request->BuildUrl();
  return request;
}

// Short connect and total timeouts keep a failing case from stalling the suite. An empty ca leaves
// ca_path empty.
BlockedHTTPClient FastClient(const std::string& ca = "") {
  BlockedHTTPClient::Opts opts;
  opts.connect_timeout_ms = 2000;
  opts.timeout_ms = 5000;
  opts.ca_path = ca;
  return BlockedHTTPClient(opts);
}

// Formats anything that has a stream operator into a string. It takes a non-const reference, so a
// printer that reads the request's body stream can be passed the object directly.
template <typename T>
std::string Printed(T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

TEST(HttpClientUrl, BuildsUrlFromEndpointOrSchemeAndHost) {
  struct Case {
    const char* what;
    std::string scheme, host, endpoint, path;
    std::map<std::string, std::string> queries;
    std::string url;
  };
  // std::map orders its keys, so Action comes before Version whatever order they are written in.
  // In query values both slash and blank are percent-encoded (2018/01 01 becomes 2018%2F01%2001).
  // The path keeps its slashes and only its blank becomes %20.
  const Case cases[] = {
      {"endpoint wins over scheme and host", "https", "h", "http://e:1", "/a/b", {}, "http://e:1/a/b"},
      {"scheme and host", "https", "h.example:8443", "", "/", {}, "https://h.example:8443/"},
      {"empty path and no queries give the endpoint alone", "", "", "http://e", "", {}, "http://e"},
      {"queries in map order, slash and blank encoded in values, slash kept in path",
       "https", "h", "", "/p q/r", {{"Version", "2018/01 01"}, {"Action", "Go"}},
       "https://h/p%20q/r?Action=Go&Version=2018%2F01%2001"},
      {"empty query value", "http", "h", "", "/", {{"k", ""}}, "http://h/?k="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPRequest::HTTPCred cred;
    cred.scheme = c.scheme;
    cred.host = c.host;
    cred.endpoint = c.endpoint;
    cred.path = c.path;
    cred.queries = c.queries;
    HTTPRequest request(cred);
    request.BuildUrl();
    EXPECT_EQ(request.url, c.url);
  }
  // An empty query map encodes to an empty string.
  EXPECT_EQ(EncodeQueries({}), "");
}

TEST(HttpClientPrint, HidesSecretHeadersEscapesAndRewindsTheBody) {
  HTTPRequest::HTTPCred cred;
  HTTPRequest request(cred);
  request.url = "U";
  request.SetHeader("X-Date", "D");
  // Three header names are masked as *** when printed, whatever their case. Headers print in byte
  // order, so upper-case names sort before lower-case ones.
  request.SetHeader("Authorization", "HMAC-SHA256 Credential=AK/x,Signature=abc");
  request.SetHeader("x-security-token", "tok-secret");
  request.SetHeader("X-zenca-ecs-metadata-token", "meta-secret");
  EXPECT_EQ(Printed(request),
            "{url:U, headers: {Authorization:***, X-Date:D, X-zenca-ecs-metadata-token:***, x-security-token:***, }}");
  // SetHeaders replaces the whole set, so only X-Date remains.
  request.SetHeaders({{"X-Date", "D"}});
  request.SetBody("B\nline");
  const std::string first = Printed(request);
  // The newline in the body prints as a backslash followed by n, so the output stays on one line.
  EXPECT_EQ(first, "{url:U, headers: {X-Date:D, }, body: B\\nline}");
  // The second print must see the whole body again, so printing leaves the body stream readable
  // from its start.
  EXPECT_EQ(Printed(request), first) << "printing twice prints the same body";

  HTTPResponse response;
  response.status_code = 200;
  response.headers["Content-Type"] = "application/json";
  response.body = std::make_shared<std::stringstream>("ok");
  // With only status_code set, the printed status is -1 and the message is empty.
  EXPECT_EQ(Printed(response),
            "{status: -1, statue_code: 200, status_msg: , headers: {Content-Type:application/json, }, body: ok}");
}

TEST(HttpClientExchange, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  // Every request gets a 200 whose body names the method. The X-Answer header value starts with
  // blanks, which the client must trim.
  TestHttpServer server([](const RecordedRequest& r) {
    TestReply reply;
    reply.body = "echo:" + r.method;
    reply.headers = {{"X-Answer", "  spaced value"}};
    return reply;
  });
  struct Case {
    const char* what;
    HTTPRequest::HTTPMethod method;
    const char* body;
    const char* seen_method;
  };
  const Case cases[] = {
      {"get", HTTPRequest::kGet, nullptr, "GET"},
      {"post with body", HTTPRequest::kPost, "{\"a\":1}", "POST"},
      {"put with body", HTTPRequest::kPut, "token-body", "PUT"},
      {"put without body", HTTPRequest::kPut, nullptr, "PUT"},
      {"head", HTTPRequest::kHead, nullptr, "HEAD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = server.Count();
    auto request = Request(c.method, server.base_url(), "/x/y");
    request->SetHeader("X-Keep", "v1");
    request->SetHeader("X-Empty", "");
    if (c.body != nullptr) request->SetBody(c.body);
    // A new client is made for each case, so no client state carries over from one method to the
    // next.
    auto response = FastClient().DoRequest(request);
    ASSERT_EQ(response->status_code, 200) << response->status_msg;
    EXPECT_EQ(response->status_msg, "");
    EXPECT_EQ(response->headers["X-Answer"], "spaced value");
    ASSERT_EQ(server.Count(), before + 1);
    const RecordedRequest seen = server.Requests().back();
    EXPECT_EQ(seen.method, c.seen_method);
    EXPECT_EQ(seen.uri, "/x/y");
    EXPECT_EQ(seen.Header("X-Keep"), "v1");
    EXPECT_FALSE(seen.HasHeader("X-Empty")) << "a header with an empty value is not sent";
    EXPECT_FALSE(seen.HasHeader("Expect"));
    EXPECT_EQ(seen.Header("User-Agent"), "zencacloud-quarn/1.0.0");
    EXPECT_EQ(seen.body, c.body == nullptr ? "" : c.body);
    // HEAD gets no body stream. For every other method, a 2xx body is the very stream the request
    // owns, shared by pointer.
    if (c.method == HTTPRequest::kHead) {
      EXPECT_EQ(response->body, nullptr);
    } else {
      ASSERT_NE(response->body, nullptr);
      EXPECT_EQ(response->body, request->response_body) << "a 2xx body lands in the request's stream";
      EXPECT_EQ(response->body->str(), std::string("echo:") + c.seen_method);
    }
  }
}

TEST(HttpClientExchange, ErrorStatusGetsItsOwnBodyAndEmptyAnswerNoBody) {
  // Every path except /missing gets the default reply, and the empty-body check below relies on
  // that.
  TestHttpServer server([](const RecordedRequest& r) {
    TestReply reply;
    if (r.uri == "/missing") {
      reply.status = 404;
      reply.body = "no such thing";
    }
    return reply;
  });
  auto request = Request(HTTPRequest::kGet, server.base_url(), "/missing");
  auto response = FastClient().DoRequest(request);
  EXPECT_EQ(response->status_code, 404);
  EXPECT_EQ(response->status_msg, "");
  ASSERT_NE(response->body, nullptr);
  // A non-2xx body goes into a stream of its own, and the request's response_body stays empty.
  EXPECT_NE(response->body, request->response_body);
  EXPECT_EQ(response->body->str(), "no such thing");
  EXPECT_EQ(request->response_body->str(), "");

  auto empty = FastClient().DoRequest(Request(HTTPRequest::kGet, server.base_url(), "/empty"));
  EXPECT_EQ(empty->status_code, 200);
  // A 200 with no body gives a null body rather than an empty stream.
  EXPECT_EQ(empty->body, nullptr);
}

TEST(HttpClientExchange, RefusesBeforeSendingAndReportsTransportFailures) {
  TestHttpServer server([](const RecordedRequest& r) {
    TestReply reply;
    if (r.uri == "/big") reply.body = std::string(4096, 'x');
    if (r.uri == "/at-cap") reply.body = std::string(1000, 'x');
    if (r.uri == "/past-cap") reply.body = std::string(1001, 'x');
    if (r.uri == "/slow") reply.delay = std::chrono::milliseconds(1500);
    if (r.uri == "/moved") {
      reply.status = 302;
      reply.headers = {{"Location", "/elsewhere"}};
    }
    return reply;
  });
  struct Case {
    const char* what;
    std::function<std::shared_ptr<HTTPRequest>()> build;
    BlockedHTTPClient::Opts opts;
    int32_t code;
    std::string msg_part;
    bool reaches_server;
  };
  // Each set of options is the default except for the one field its cases test.
  BlockedHTTPClient::Opts normal;
  BlockedHTTPClient::Opts small_cap;
  small_cap.max_response_bytes = 1000;
  BlockedHTTPClient::Opts short_time;
  short_time.timeout_ms = 200;
  const std::string base = server.base_url();
  // reaches_server separates refusals made before any connection (a bad method, a header value
  // with CR or LF, a scheme other than http or https) from failures met during the exchange. A cap
  // of 1000 accepts a 1000-byte body and fails at 1001, though the request still reached the
  // server. A 200 ms limit fails against a 1500 ms delay. A 302 is returned as it is instead of
  // being followed.
  const Case cases[] = {
      {"method 0 is refused", [&] { return Request(static_cast<HTTPRequest::HTTPMethod>(0), base, "/"); }, normal,
       -1, "Unsupported HTTP method", false},
      {"method 5 is refused", [&] { return Request(static_cast<HTTPRequest::HTTPMethod>(5), base, "/"); }, normal,
       -1, "Unsupported HTTP method", false},
      {"header value with CR LF is refused",
       [&] {
         auto r = Request(HTTPRequest::kGet, base, "/");
         r->SetHeader("X-zenca-ecs-metadata-token", "tok\r\nX-Injected: 1");
         return r;
       },
       normal, -1, "Invalid HTTP header", false},
      {"header value with a bare LF is refused",
       [&] {
         auto r = Request(HTTPRequest::kGet, base, "/");
         r->SetHeader("X-Security-Token", "a\nb");
         return r;
       },
       normal, -1, "Invalid HTTP header", false},
      {"a body over the cap ends the exchange", [&] { return Request(HTTPRequest::kGet, base, "/big"); }, small_cap,
       23, "", true},
      {"a body of exactly the cap is taken", [&] { return Request(HTTPRequest::kGet, base, "/at-cap"); }, small_cap,
       200, "", true},
      {"a body one byte over the cap ends the exchange",
       [&] { return Request(HTTPRequest::kGet, base, "/past-cap"); }, small_cap, 23, "", true},
      {"a slow answer times out", [&] { return Request(HTTPRequest::kGet, base, "/slow"); }, short_time, 28, "",
       true},
      {"redirects are not followed", [&] { return Request(HTTPRequest::kGet, base, "/moved"); }, normal, 302, "",
       true},
      {"only http and https", [&] { return Request(HTTPRequest::kGet, "file:///etc", "/hostname"); }, normal, 1, "",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t before = server.Count();
    auto response = BlockedHTTPClient(c.opts).DoRequest(c.build());
    EXPECT_EQ(response->status_code, c.code) << response->status_msg;
    // An empty msg_part matches any status_msg.
    EXPECT_THAT(response->status_msg, HasSubstr(c.msg_part));
    EXPECT_EQ(server.Count(), before + (c.reaches_server ? 1 : 0));
  }
}

TEST(HttpClientExchange, ConnectionRefusedIsCode7) {
  uint16_t port;
  {
    TestHttpServer closed;
    port = closed.port();
  }
  auto response = FastClient().DoRequest(Request(HTTPRequest::kGet, "http://127.0.0.1:" + std::to_string(port), "/"));
  EXPECT_EQ(response->status_code, 7);
  EXPECT_EQ(response->status_msg, "Couldn't connect to server");
}

TEST(HttpClientTls, VerifiesThePeerWheneverTheUrlIsHttps) {
  testing_support::TempDir dir;
  // Two unrelated certificate sets. The server presents certs, so other's CA must fail to verify
  // it.
  const TestCertificates certs = TestCertificates::Make(dir / "ca");
  ASSERT_TRUE(certs.ok);
  const TestCertificates other = TestCertificates::Make(dir / "other");
  ASSERT_TRUE(other.ok);
  TestHttpServer server(certs, [](const RecordedRequest&) { return TestReply{200, "secure", {}, {}}; });

  struct Case {
    const char* what;
    std::string scheme_field;
    std::string ca;
    int32_t code;
  };
  // The endpoint decides the URL, so it is https in every case, and verification follows the URL.
  // The scheme field has no say, even as http or in upper case.
  const Case cases[] = {
      {"the test CA verifies", "https", certs.ca_cert.string(), 200},
      {"another CA is refused", "https", other.ca_cert.string(), 60},
      {"the scheme field does not switch verification off", "http", other.ca_cert.string(), 60},
      {"an upper-case scheme field changes nothing either", "HTTPS", other.ca_cert.string(), 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HTTPRequest::HTTPCred cred;
    cred.method = HTTPRequest::kGet;
    cred.scheme = c.scheme_field;
    cred.endpoint = server.base_url();
    cred.path = "/";
    auto request = std::make_shared<HTTPRequest>(cred);
    request->BuildUrl();
    auto response = FastClient(c.ca).DoRequest(request);
    EXPECT_EQ(response->status_code, c.code) << response->status_msg;
  }
  // Only the first case completes a handshake. The three refused cases send no request.
  EXPECT_EQ(server.Count(), 1u) << "nothing reaches the server over an unverified connection";
}

}  // namespace
}  // namespace common
}  // namespace mirafs

// URL, HTTP client and TLS socket: canned answers from a scripted server,
// TLS against openssl s_server and the emulated controller's HTTPS service.
#include <signal.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "crypto_fixture.h"
#include "emuredfish.h"
#include "hostbed.h"
#include "http_fixture.h"
#include "redfish/httpclient.h"
#include "platform/clock.h"
#include "base/qvsrvrc.h"
#include "redfish/url.h"

namespace {

using httpfix::ScriptedServer;
using qvsrv::HttpClient;

// Runs the URL parser, the header list and the HTTP client against inputs whose results are
// written out here: first without a network, then over loopback TCP, then over TLS. The plain
// fixture connects a client and makes one exchange; the TLS fixture derives from it and adds an
// https variant whose CA files sit under a host root of its own. The scripted peers send exact
// bytes and record what they read, so a test can check both ends. The clock scale is shared, so
// each suite sets it before its first test and the common teardown puts it back to 1.
struct UrlCase {
  const char* text;
  bool ok;
  const char *scheme, *user, *password, *host;
  uint32_t port;
  const char *path, *query, *fragment;
};

TEST(Url, ParseTable) {
  // A word before a colon is a host when a port follows and a scheme when none does: "host:8080/x"
  // gives host and 8080, while "h:/x" and "h:" give scheme "h" and no host. Port 0 in a result
  // means that none was given, so an explicit 0 is refused like 65536 and "12a". The bracketed
  // address is cut at its first colon, which leaves "[fe80" as the host, and is refused.
  const UrlCase cases[] = {
      {"https://10.0.0.1", true, "https", "", "", "10.0.0.1", 0, "", "", ""},
      {"host:8080/x", true, "", "", "", "host", 8080, "/x", "", ""},
      {"h:/x", true, "h", "", "", "", 0, "/x", "", ""},
      {"https://u:p@h.test:8443/a/b?c=1#frag", true, "https", "u", "p", "h.test", 8443, "/a/b", "?c=1", "#frag"},
      {"http://u@h/", true, "http", "u", "", "h", 0, "/", "", ""},
      {":x", false, "", "", "", "", 0, "", "", ""},
      {"h:0", false, "", "", "", "h", 0, "", "", ""},
      {"h:65536", false, "", "", "", "h", 0, "", "", ""},
      {"h:12a", false, "", "", "", "h", 0, "", "", ""},
      {"h:", true, "h", "", "", "", 0, "", "", ""},
      {"https://[fe80::1]:443/", false, "https", "", "", "[fe80", 0, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    URL u;
    EXPECT_EQ(URL::Parse(u, c.text), c.ok);
    EXPECT_STREQ(u.scheme.c_str(), c.scheme);
    EXPECT_STREQ(u.user.c_str(), c.user);
    EXPECT_STREQ(u.password.c_str(), c.password);
    EXPECT_STREQ(u.host.c_str(), c.host);
    EXPECT_EQ(u.port, c.port);
    // After a failed parse the fields up to the port are still compared, because the rows expect
    // the host read so far, such as "h" for "h:65536". Path, query and fragment are not checked
    // then.
    if (c.ok) {
      EXPECT_STREQ(u.path.c_str(), c.path);
      EXPECT_STREQ(u.query.c_str(), c.query);
      EXPECT_STREQ(u.fragment.c_str(), c.fragment);
    }
  }
}

TEST(Url, ToStringRequestPathAndEncoding) {
  URL u;
  ASSERT_TRUE(URL::Parse(u, "https://u:p@h.test:8443/a/b?c=1#frag"));
  EXPECT_STREQ(URL::ToString(u).c_str(), "https://u:p@h.test:8443/a/b?c=1#frag");
  // The request path is path plus query. The fragment and the user part stay out of it, since they
  // do not belong in a request line.
  EXPECT_STREQ(URL::GetRequestPath(u).c_str(), "/a/b?c=1");
  ASSERT_TRUE(URL::Parse(u, "https://10.0.0.1"));
  // An empty path becomes "/", because a request line needs a target.
  EXPECT_STREQ(URL::GetRequestPath(u).c_str(), "/");
  URL bare;
  EXPECT_STREQ(URL::ToString(bare).c_str(), "");

  // Encoding works on bytes, not characters: the two UTF-8 bytes C3 A9 become "%C3%A9". The slash
  // is escaped too, so the function suits a single path segment and not a whole path.
  EXPECT_STREQ(URL::Encode("a b/\xC3\xA9").c_str(), "a%20b%2F%C3%A9");
  EXPECT_STREQ(URL::Encode("plain-text_1.2~").c_str(), "plain-text_1.2~");
  // CR and LF come out as %0D and %0A, so encoded text cannot end a request line early. Dots pass
  // unchanged.
  EXPECT_STREQ(URL::Encode("../x\r\n").c_str(), "..%2Fx%0D%0A");
  EXPECT_TRUE(URL::NeedsEncoding("a?b"));
  EXPECT_FALSE(URL::NeedsEncoding("ab"));

  EXPECT_TRUE(IsNumericIPv4Address("127.0.0.1"));
  EXPECT_FALSE(IsNumericIPv4Address("localhost"));
  EXPECT_FALSE(IsNumericIPv4Address(""));
  // A zone suffix after the percent sign still counts as a numeric address.
  EXPECT_TRUE(IsNumericIPv6Address("fe80::1%2"));
  EXPECT_FALSE(IsNumericIPv6Address("127.0.0.1"));
}

// Names are compared without regard to case, and the spelling stored first survives a replacement:
// setting "x" changes the value, yet the entry is still written as "X: z". Connection is the
// exception to merging by name, so both of its entries appear in the output.
TEST(HeaderList, SetMergeAndSerialize) {
  HttpHeaderList h;
  h.Add("  X", "  y");
  EXPECT_STREQ(h[0].first.c_str(), "X");
  EXPECT_STREQ(h[0].second.c_str(), "y");
  // With false as the last argument an existing value stays; with true it is replaced.
  h.Set("x", "z", false);
  EXPECT_STREQ(h.Get("X").c_str(), "y");
  h.Set("x", "z", true);
  EXPECT_STREQ(h.Get("X").c_str(), "z");
  h.Set("Connection", "Keep-Alive", true);
  HttpHeaderList other;
  other.Add("connection", "close");
  other.Add("Set-Cookie", "a=1");
  h.Merge(other);
  EXPECT_EQ(h.Count(), 4u);  // Connection always appends
  String s;
  h.Serialize(s);
  EXPECT_STREQ(s.c_str(), "X: z\r\nConnection: Keep-Alive\r\nconnection: close\r\nSet-Cookie: a=1\r\n");
  // The announced size has to equal the serialized length exactly, without a terminating null.
  EXPECT_EQ(h.SerializedSize(), s.Length());
  EXPECT_TRUE(h.Get("missing").IsEmpty());
}

class Http : public ::testing::Test {
 protected:
  // A larger scale makes the client's time-outs shorter in real time, so tests that wait for one
  // finish quickly.
  static void SetUpTestSuite() { qvsrv::clk::SetScaleForTesting(100); }
  static void TearDownTestSuite() { qvsrv::clk::SetScaleForTesting(1); }

  static int Connect(HttpClient& c, uint16_t port) {
    URL u;
    URL::Parse(u, ("http://127.0.0.1:" + std::to_string(port)).c_str());
    return c.Connect(u);
  }
  // Returns the code of the first step that fails, so a caller cannot tell from it alone which
  // step that was. Each call connects again, even on a client that is already connected. The
  // method is given in lower case and left to the client to convert.
  int Get(HttpClient& c, uint16_t port, HttpResponse& r, const char* uri = "/x") {
    int rc = Connect(c, port);
    if (rc != 0) return rc;
    HttpRequest req;
    req.method = "get";
    req.uri = uri;
    rc = c.SendRequest(req);
    return rc != 0 ? rc : c.ReceiveResponse(r);
  }
};

// Two kinds of failure are kept apart: IoError when the connection ends before the answer is
// complete, InvalidDataFormat when bytes arrived but break the syntax. What was read before the
// failure stays in the response. "short body" promises 10 bytes and delivers 5, so the code is
// IoError with status 200 and body "hello". In "chunk without CR LF" the size 2 takes "ab", then
// "cd" stands where the line end must be, so the body is "ab".
TEST_F(Http, ResponseParsingTable) {
  struct Case {
    const char* name;
    std::string answer;
    int rc;
    int status;
    const char* text;
    std::string body;
  } cases[] = {
      {"counted", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 0, 200, "OK", "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\n\r\n", 0, 200, "OK", "wxyz"},
      {"chunked any case, extension, two chunks",
       "HTTP/1.1 201 Created \r\ntransfer-encoding: Chunked\r\n\r\n2;x=y\r\nab\r\n3\r\ncde\r\n0\r\n\r\n", 0, 201,
       "Created", "abcde"},
      {"no length, no body", "HTTP/1.0 204 No Content\r\n\r\nignored", 0, 204, "No Content", ""},
      {"status without text", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", 0, 200, "", ""},
      {"error status still read", "HTTP/1.1 404 Not Found\r\nContent-Length: 2\r\n\r\n{}", 0, 404, "Not Found", "{}"},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello", QVSRV_RC_IoError, 200, "OK", "hello"},
      {"unterminated chunks", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n", QVSRV_RC_IoError,
       200, "OK", "wxyz"},
      {"short chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\nwxyz", QVSRV_RC_IoError, 200, "OK",
       "wxyz"},
      {"chunked with trailers",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\nX-Sum: 1\r\nY: 2\r\n\r\n", 0, 200,
       "OK", "wxyz"},
      {"closed in trailers", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nwxyz\r\n0\r\nX-Sum: 1\r\n",
       QVSRV_RC_IoError, 200, "OK", "wxyz"},
      {"chunk without CR LF", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
       QVSRV_RC_InvalidDataFormat, 200, "OK", "ab"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", QVSRV_RC_InvalidDataFormat,
       200, "OK", ""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 1x\r\n\r\n1", QVSRV_RC_InvalidDataFormat, 200, "OK", ""},
      {"HTTP/2", "HTTP/2 200 OK\r\n\r\n", QVSRV_RC_InvalidDataFormat, 0, "", ""},
      {"short status", "HTTP/1.1 20\r\n\r\n", QVSRV_RC_InvalidDataFormat, 0, "", ""},
      {"status 1000", "HTTP/1.1 1000 X\r\n\r\n", QVSRV_RC_InvalidDataFormat, 0, "", ""},
      {"colon first", "HTTP/1.1 200 OK\r\n: y\r\n\r\n", QVSRV_RC_InvalidDataFormat, 200, "OK", ""},
      {"no colon", "HTTP/1.1 200 OK\r\nnoheader\r\n\r\n", QVSRV_RC_InvalidDataFormat, 200, "OK", ""},
      {"closed in headers", "HTTP/1.1 200 OK\r\nX: y\r\n", QVSRV_RC_IoError, 200, "OK", ""},
      {"nothing", "", QVSRV_RC_IoError, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The single answer closes the connection by default, so the end of the canned bytes is also
    // the end of the stream. The cut-short rows therefore meet a closed peer here and not a
    // time-out.
    ScriptedServer server({{c.answer}});
    HttpClient client;
    HttpResponse r;
    EXPECT_EQ(Get(client, server.Port(), r), c.rc);
    EXPECT_EQ(r.status, c.status);
    EXPECT_STREQ(r.statusText.c_str(), c.text);
    EXPECT_EQ(std::string(r.body.Data(), r.body.Length()), c.body);
  }
}

TEST_F(Http, RequestHeadersAndKeepAlive) {
  // The false after the first two answers keeps the server's side open, so whether the connection
  // is used again depends on the client.
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\na", false},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb", false},
                         {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nc"}});
  HttpClient client;
  ASSERT_EQ(client.SetHeader("Connection", "close"), 0);
  ASSERT_EQ(client.SetHeader("X-Extra", "1"), 0);
  ASSERT_EQ(Connect(client, server.Port()), 0);
  HttpRequest req;
  req.method = "post";
  req.uri = "/p?q=1";
  req.body = "{}";
  req.headers.Add("X-Extra", "2");
  HttpResponse r;
  ASSERT_EQ(client.SendRequest(req), 0);
  EXPECT_EQ(client.SendRequest(req), QVSRV_RC_InvalidOperation);  // a response is pending
  ASSERT_EQ(client.ReceiveResponse(r), 0);
  // The answer has been taken, so there is no longer a pending one to receive.
  EXPECT_EQ(client.ReceiveResponse(r), QVSRV_RC_InvalidOperation);
  // Kept open: the second request goes on the same connection; that answer
  // has no Connection header, so the third one connects again.
  HttpRequest get;
  get.method = "GET";
  get.uri = "/g";
  ASSERT_EQ(client.SendRequest(get), 0);
  ASSERT_EQ(client.ReceiveResponse(r), 0);
  EXPECT_STREQ(r.body.c_str(), "b");
  // The server records a request before it answers, so once the second answer has been received
  // both requests are in the list.
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(server.Connections(), 1);
  // The order shows how headers are combined: the client's own come first, then those set on the
  // client, then the request's. "X-Extra: 2" from the request replaces the client's "1", while
  // "Connection: close" is appended after the built-in Keep-Alive. The method is sent in upper
  // case, and Content-Length 2 is the size of "{}".
  EXPECT_EQ(reqs[0],
            "POST /p?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\nAccept-Encoding: identity\r\n"
            "Connection: Keep-Alive\r\nUser-Agent: libqvsrv/3.6.0.0 (VMware)\r\n"
            "Content-Type: application/octet-string\r\nContent-Length: 2\r\nConnection: close\r\n"
            "X-Extra: 2\r\n\r\n{}");
}

// The trailer section is read to its end, so the next answer on a kept-open
// connection starts at its status line.
TEST_F(Http, TrailersOnAKeptOpenConnection) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nConnection: Keep-Alive\r\nTransfer-Encoding: chunked\r\n\r\n"
                          "3\r\nabc\r\n0\r\nX-Checksum: 12\r\nX-Other: 3\r\n\r\n",
                          false},
                         {"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nb"}});
  HttpClient client;
  HttpResponse r;
  ASSERT_EQ(Get(client, server.Port(), r), 0);
  EXPECT_STREQ(r.body.c_str(), "abc");
  HttpRequest again;
  again.method = "GET";
  again.uri = "/y";
  ASSERT_EQ(client.SendRequest(again), 0);
  ASSERT_EQ(client.ReceiveResponse(r), 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_STREQ(r.body.c_str(), "b");
  // A single connection shows that the second answer came from the same stream. A reconnect would
  // have hidden trailer bytes left unread.
  EXPECT_EQ(server.Connections(), 1);
}

// A body cut short while the server keeps the connection open fails after
// one read time-out, whichever read meets the end.
TEST_F(Http, CutShortAnswerFailsAfterOneTimeOut) {
  // Long enough real time-outs that scheduling delays under load stay far
  // below the half time-out that tells one from two.
  qvsrv::clk::SetScaleForTesting(20);
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // The four answers stop at different reads: in a counted body, inside a chunk, in a chunk size
  // line and in a trailer line.
  const std::string answers[] = {
      "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhello",
      chunked + "8\r\nwxyz",
      chunked + "4\r\nwxyz\r\n1",
      chunked + "0\r\nX-Sum: 1\r\nX-Ot",
  };
  constexpr size_t kCases = sizeof answers / sizeof answers[0];
  // Each thread writes only the element with its own index, and the main thread reads the arrays
  // after the joins, so no lock is needed.
  int rc[kCases] = {};
  int64_t took[kCases] = {};
  std::vector<std::thread> runs;
  for (size_t i = 0; i < kCases; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The other
    // captures outlive the threads, which are joined below.
    runs.emplace_back([&, i] {
      // While an answer remains in its list, the server waits for another request on the same
      // connection. With the cut answer alone it would reach the end of the list and close, and
      // the client would see the end of the stream at once and not a time-out.
      ScriptedServer server({{answers[i], false}, {"", false, true}});  // the second keeps it open
      HttpClient client;
      HttpResponse r;
      int64_t start = qvsrv::clk::MonoMs();
      rc[i] = Get(client, server.Port(), r);
      took[i] = qvsrv::clk::MonoMs() - start;
    });
  }
  for (auto& t : runs) t.join();
  // The scale goes back only after the joins, because the threads measure their times with it.
  qvsrv::clk::SetScaleForTesting(100);
  const int64_t timeout = qvsrv::NetSocket::kDefaultTimeoutMs;
  for (size_t i = 0; i < kCases; ++i) {
    SCOPED_TRACE(answers[i]);
    EXPECT_EQ(rc[i], QVSRV_RC_IoError);
    // One time-out ends near the nominal value and two would take about twice that, so the upper
    // limit of one and a half tells them apart. The lower limit allows 100 ms of slack.
    EXPECT_GE(took[i], timeout - 100);
    EXPECT_LT(took[i], timeout + timeout / 2);
  }
}

// The first answer closes the connection and the same client then connects again. The server
// carries its position in the answer list over to the next connection, so the second one gets "b".
TEST_F(Http, Reconnects) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\na"},
                         {"HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nb"}});
  HttpClient client;
  HttpResponse r;
  ASSERT_EQ(Get(client, server.Port(), r), 0);
  ASSERT_EQ(Get(client, server.Port(), r), 0);
  EXPECT_STREQ(r.body.c_str(), "b");
  EXPECT_EQ(server.Connections(), 2);
}

TEST_F(Http, RefusedSilentAndClosedPeers) {
  HttpClient client;
  HttpResponse r;
  EXPECT_EQ(Get(client, httpfix::ClosedPort(), r), QVSRV_RC_ConnectFailed);

  // A server that reads the request and never answers: the read times out.
  ScriptedServer silent({{"", false, true}});
  int64_t start = qvsrv::clk::MonoMs();
  EXPECT_EQ(Get(client, silent.Port(), r), QVSRV_RC_IoError);
  EXPECT_GE(qvsrv::clk::MonoMs() - start, qvsrv::NetSocket::kDefaultTimeoutMs - 100);

  // A peer that closes while a large body is written: an error, no SIGPIPE.
  struct sigaction dfl = {}, old = {};
  // With the default action a SIGPIPE would end the whole test process, so a write that raised it
  // could not go unnoticed. The previous action is restored at the end.
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  // The flags make the server answer after the head alone and then close with the body unread.
  ScriptedServer closer({{"HTTP/1.1 200 OK\r\n\r\n", true, false, true}});
  ASSERT_EQ(Connect(client, closer.Port()), 0);
  HttpRequest big;
  big.method = "PUT";
  big.uri = "/big";
  // 8 << 20 is 8,388,608 bytes, meant to be too much for the socket buffers, so that the client is
  // still writing when the peer closes.
  std::string bytes(8 << 20, 'x');
  big.body.Assign(bytes.data(), bytes.size());
  int rc = client.SendRequest(big);
  // The break may show in the send or only in the receive, depending on timing, so either step may
  // report it and just a non-zero code is required.
  if (rc == 0) rc = client.ReceiveResponse(r);
  EXPECT_NE(rc, 0);
  sigaction(SIGPIPE, &old, nullptr);
}

TEST_F(Http, RefusesUnsafeRequests) {
  ScriptedServer server({{"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"}});
  HttpClient client;
  ASSERT_EQ(Connect(client, server.Port()), 0);
  HttpRequest req;
  req.method = "GET";
  // Sent as it stands, this URI would end the request line and add a header of its own. The token
  // value below does the same from inside a header.
  req.uri = "/a HTTP/1.1\r\nX: y";
  EXPECT_EQ(client.SendRequest(req), QVSRV_RC_InvalidParameter);
  req.uri = "/a";
  req.headers.Add("X-Auth-Token", "t\r\nX-Evil: 1");
  EXPECT_EQ(client.SendRequest(req), QVSRV_RC_InvalidParameter);
  // Secrets never go over plain HTTP.
  req.headers.Clear();
  req.headers.Add("X-Auth-Token", "secret");
  EXPECT_EQ(client.SendRequest(req), QVSRV_RC_AccessDenied);
  // The headers are cleared so that the next refusal can come only from the credentials set on the
  // client.
  req.headers.Clear();
  Credentials c = {};
  c.UserAndPassword.type = CHIF_CredentialType_UserAndPassword;
  c.UserAndPassword.pszUserName = const_cast<char*>("user");
  c.UserAndPassword.pszPassword = const_cast<char*>("pw");
  ASSERT_EQ(client.UseCredentials(c), 0);
  EXPECT_EQ(client.SendRequest(req), QVSRV_RC_AccessDenied);
  // Connect returned 0 above, yet the server has accepted nothing: the refusals come before the
  // request goes out.
  EXPECT_EQ(server.Connections(), 0);

  URL bad;
  URL::Parse(bad, "ftp://h/");
  EXPECT_EQ(client.Connect(bad), QVSRV_RC_InvalidDataFormat);
  URL none;
  EXPECT_EQ(client.Connect(none), QVSRV_RC_InvalidServerName);
  HttpClient fresh;
  EXPECT_EQ(fresh.SendRequest(req), QVSRV_RC_NotConnected);
}

// TLS: the trust anchors are the host root's CA files; the name asked for
// must match the certificate.
class Tls : public Http {
 protected:
  // Handshakes under the sanitizers need more than a few real milliseconds.
  static void SetUpTestSuite() { qvsrv::clk::SetScaleForTesting(5); }
  // The test framework builds a new fixture for each test, so removing or replacing CA files in
  // one test does not reach the next.
  void SetUp() override { files = testbed::MakeEmuTlsFiles(root.Path()); }
  int GetTls(HttpClient& c, const std::string& host, uint16_t port, HttpResponse& r, const char* uri = "/") {
    URL u;
    URL::Parse(u, ("https://" + host + ":" + std::to_string(port)).c_str());
    int rc = c.Connect(u);
    HttpRequest req;
    req.method = "GET";
    req.uri = uri;
    if (rc == 0) rc = c.SendRequest(req);
    return rc != 0 ? rc : c.ReceiveResponse(r);
  }
  testbed::HostRoot root;
  testbed::EmuTlsFiles files;
};

TEST_F(Tls, VerifiesAgainstOpensslServer) {
  httpfix::SServer good(files.certFile, files.keyFile);
  // Port 0 means that the program did not start or printed no ACCEPT line.
  ASSERT_NE(good.Port(), 0);
  HttpClient c;
  HttpResponse r;
  EXPECT_EQ(GetTls(c, "127.0.0.1", good.Port(), r), 0);
  EXPECT_EQ(r.status, 200);
  // Later clients reuse the process's TLS context while the CA files stay.
  int contexts = qvsrv::TlsContextsMadeForTesting();
  HttpClient byName;
  EXPECT_EQ(GetTls(byName, "localhost", good.Port(), r), 0);
  EXPECT_EQ(qvsrv::TlsContextsMadeForTesting(), contexts);

  // The same certificate without the CA file is not trusted.
  const std::string ca = cryptofix::ReadAll(files.caFile);
  std::remove(root("/etc/kep-ca.pem").c_str());
  std::remove(root("/etc/bmc-ca.pem").c_str());
  HttpClient untrusted;
  // A failed verification is reported with the same code as a refused connection.
  EXPECT_EQ(GetTls(untrusted, "127.0.0.1", good.Port(), r), QVSRV_RC_ConnectFailed);
  EXPECT_EQ(qvsrv::TlsContextsMadeForTesting(), contexts + 1);
  // Trusted again once a CA file is back.
  root.WriteFile("/etc/kep-ca.pem", ca);
  HttpClient again;
  EXPECT_EQ(GetTls(again, "127.0.0.1", good.Port(), r), 0);
}

TEST_F(Tls, RefusesWrongNameAndUnknownIssuer) {
  const auto& m = cryptofix::Get();
  ASSERT_TRUE(m.ok);
  // This makes the first server's issuer trusted, so its refusal can come only from the name.
  root.WriteFile("/etc/bmc-ca.pem", cryptofix::ReadAll(m.Path("ca.pem")));
  httpfix::SServer wrongName(m.Path("kep.pem"), m.Path("kep.key"));  // CN kep.test, trusted issuer
  httpfix::SServer foreign(m.Path("foreign.pem"), m.Path("foreign.key"));
  ASSERT_NE(wrongName.Port(), 0);
  ASSERT_NE(foreign.Port(), 0);
  HttpResponse r;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    HttpClient c1, c2;
    EXPECT_EQ(GetTls(c1, host, wrongName.Port(), r), QVSRV_RC_ConnectFailed) << host;
    EXPECT_EQ(GetTls(c2, host, foreign.Port(), r), QVSRV_RC_ConnectFailed) << host;
  }
}

TEST_F(Tls, EmulatedRedfishServiceKeepsTheConnection) {
  testbed::EmuRedfish service;
  int port = service.StartHttps(files.certFile, files.keyFile);
  HttpClient c;
  HttpResponse r;
  ASSERT_EQ(GetTls(c, "127.0.0.1", uint16_t(port), r, "/redfish/v1"), 0);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(std::strstr(r.body.c_str(), "\"PRODGEN\":\"Kep 7\""), nullptr);
  EXPECT_EQ(r.headers.Get("Connection").CompareNoCase("Keep-Alive"), 0);
  HttpRequest again;
  again.method = "GET";
  again.uri = "/redfish/v1/SessionService/Sessions/";
  again.headers.Add("OData-Version", "4.0");
  ASSERT_EQ(c.SendRequest(again), 0);
  ASSERT_EQ(c.ReceiveResponse(r), 0);
  // An error status is still a completed exchange: receiving returns 0, and the caller has to
  // judge the status.
  EXPECT_EQ(r.status, 401);
  auto seen = service.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("User-Agent"), "libqvsrv/3.6.0.0 (VMware)");
  EXPECT_EQ(seen[1].road, "https");

  // A user in the URL becomes Basic authorisation, over TLS only.
  HttpClient basic;
  URL u;
  ASSERT_TRUE(URL::Parse(u, ("https://user:pw@127.0.0.1:" + std::to_string(port)).c_str()));
  ASSERT_EQ(basic.Connect(u), 0);
  HttpRequest req;
  req.method = "GET";
  req.uri = "/redfish/v1";
  ASSERT_EQ(basic.SendRequest(req), 0);
  ASSERT_EQ(basic.ReceiveResponse(r), 0);
  // The value is the Base64 form of "user:pw", taken from the URL passed to Connect. The last
  // recorded request is used because the list still holds the two earlier ones.
  EXPECT_EQ(service.Requests().back().Header("Authorization"), "Basic dXNlcjpwdw==");
}

}  // namespace

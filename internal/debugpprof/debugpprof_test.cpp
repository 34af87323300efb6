/*
 * Walks the profiling endpoint through one process lifetime: the address setting is read, three
 * listens are refused, then one start succeeds and its routes are fetched over HTTP. The refusals
 * have to come first, because once the endpoint runs a further start prints nothing and their
 * messages could not be seen. The notice captured from the successful start is the one source of
 * the port, and the later requests build their URLs from it.
 */
#include "internal/debugpprof/debugpprof.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "internal/util/http.hpp"

namespace quarn::debugpprof {
namespace {

std::string Capture(const std::function<void(std::FILE*)>& fn) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  fn(f);
  std::fclose(f);
  // The memory stream settles buf and len only on a flush or close, so the copy is taken after
  // fclose and before free.
  std::string out(buf, len);
  std::free(buf);
  return out;
}

// The profiler starts once per process, so one test walks through its whole life.
TEST(Profiler, RefusesBadAddressesThenStartsOnceAndServesItsRoutes) {
  EXPECT_EQ((unsetenv("LOOMCRAFTS_PPROF_ADDR"), listenAddr()), "127.0.0.1:0");
  setenv("LOOMCRAFTS_PPROF_ADDR", "  127.0.0.1:7 ", 1);
  EXPECT_EQ(listenAddr(), "127.0.0.1:7");

  // An address in use.
  int busy = socket(AF_INET, SOCK_STREAM, 0);
  // The zeroed port lets the system choose one, which getsockname reads back. This socket keeps
  // listening on it until the close below, so the endpoint's own bind must fail.
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(busy, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(busy, 1), 0);
  socklen_t len = sizeof sa;
  getsockname(busy, reinterpret_cast<sockaddr*>(&sa), &len);
  std::string busy_addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  setenv("LOOMCRAFTS_PPROF_ADDR", busy_addr.c_str(), 1);
  EXPECT_EQ(Capture(StartForDebug),
            "[DEBUG] pprof unavailable: listen " + busy_addr + ": bind: address already in use\n");
  close(busy);

  // Not loopback: the routes show the command line and process internals.
  for (const char* addr : {"0.0.0.0:0", ":0"}) {
    // A missing host, as in ":0", is refused just like the wildcard address.
    setenv("LOOMCRAFTS_PPROF_ADDR", addr, 1);
    std::string out = Capture(StartForDebug);
    EXPECT_EQ(out, std::string("[DEBUG] pprof unavailable: listen ") + addr +
                       ": the profiling endpoint listens on loopback addresses only\n");
  }

  // By default on a loopback port the system picks, which the notice names.
  unsetenv("LOOMCRAFTS_PPROF_ADDR");
  Publish("quarn_test", [] { return ordered_json{{"begins", 3}}; });
  std::string out = Capture(StartForDebug);
  const std::string prefix = "[DEBUG] pprof listening on http://127.0.0.1:";
  ASSERT_TRUE(out.starts_with(prefix)) << out;
  ASSERT_TRUE(out.ends_with("/debug/pprof/\n")) << out;
  std::string base = out.substr(std::string("[DEBUG] pprof listening on ").size());
  base.resize(base.size() - std::string("/debug/pprof/\n").size());
  const int port = std::stoi(base.substr(base.rfind(':') + 1));
  EXPECT_GT(port, 0);
  EXPECT_NE(port, 6060);
  EXPECT_EQ(Capture(StartForDebug), "");  // already running

  HttpClient client;
  auto get = [&](const std::string& path, std::string method = "GET", std::string body = "",
                 std::string host = "") {
    HttpRequest req;
    req.method = std::move(method);
    req.url = base + path;
    req.body = std::move(body);
    if (!host.empty()) req.headers.Set("Host", host);
    auto resp = client.Do(Context::Background(), req);
    EXPECT_TRUE(resp) << path << ": " << (resp ? "" : resp.error().message());
    // EXPECT_TRUE does not stop the test, so a failed request yields an empty response for the
    // callers to compare instead of dereferencing an error.
    return resp ? *resp : HttpResponse{};
  };
  auto index = get("/debug/pprof/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("profile"), std::string::npos);
  auto cmdline = get("/debug/pprof/cmdline");
  EXPECT_NE(cmdline.body.find("debugpprof_test"), std::string::npos);
  EXPECT_EQ(get("/debug/pprof/symbol").body, "num_symbols: 1\n");
  auto sym =
      get("/debug/pprof/symbol", "POST", std::to_string(reinterpret_cast<uintptr_t>(&Capture)));
  EXPECT_EQ(sym.status, 200);
  EXPECT_EQ(get("/debug/pprof/nosuch").status, 404);
  EXPECT_EQ(get("/debug/pprof/trace?seconds=1").status, 200);
  EXPECT_NE(get("/debug/pprof/threads").body.find("tid"), std::string::npos);
  auto vars = get("/debug/vars");
  auto doc = ParseJSON(vars.body);
  ASSERT_TRUE(doc) << vars.body;
  EXPECT_EQ((*doc)["quarn_test"]["begins"], 3);
  EXPECT_TRUE((*doc)["cmdline"].is_array());
  EXPECT_TRUE((*doc)["memstats"].contains("VmRSS"));

  // Only loopback names: a rebinding page's requests carry its own name.
  const std::string port_text = std::to_string(port);
  // The port is optional and case is ignored, but the whole name must match:
  // "127.0.0.1.evil.example" begins with a loopback address and still gets 403.
  struct HostCase {
    std::string host;
    int status;
  } hosts[] = {
      {"localhost:" + port_text, 200},
      {"127.0.0.1:" + port_text, 200},
      {"LOCALHOST", 200},
      {"evil.example:" + port_text, 403},
      {"127.0.0.1.evil.example", 403},
      {"[::1]:" + port_text, 200},
  };
  for (const auto& h : hosts) {
    auto resp = get("/debug/pprof/cmdline", "GET", "", h.host);
    EXPECT_EQ(resp.status, h.status) << h.host;
    if (h.status == 403) {
      EXPECT_EQ(resp.body, "403 forbidden host\n") << h.host;
      EXPECT_EQ(resp.body.find("debugpprof_test"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace quarn::debugpprof

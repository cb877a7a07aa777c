// The built executable serving the web UI on 127.0.0.1, over HTTP and HTTPS.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/socket.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "common/json_read.h"
#include "net/bundle.h"
#include "net/http_date.h"
#include "net/http_test_support.h"
#include "net/send_file.h"
#include "net/static_assets.h"
#include "net/tls.h"
#include "support/accounts.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::closed_within;
using test_support::connect_to;
using test_support::curl;
using test_support::run_command;
using test_support::ServerProcess;
using test_support::TempDir;

// Manifest names are relative to the bundle, so "assets/x.js" becomes "/static/assets/x.js". The
// prefix is 8 characters long, which is why the asset checks below get back to the bundle key with
// substr(8).
std::string asset_path(std::string_view bundle_path) { return "/static/" + std::string(bundle_path); }

// curl's arguments for an HTTPS request by the name "localhost", checked against `ca`. The
// server listens on IPv4 only, and the name may resolve to ::1 first, where another program
// on the machine can hold the same port number: the name is pinned to 127.0.0.1.
std::vector<std::string> https_localhost(const ServerProcess& server, const std::string& ca, const std::string& path) {
  // A --resolve entry has the form host:port:address and applies to that port only, so it is built
  // from this server's port. The URL keeps the name, so the certificate is still checked for
  // "localhost" although the connection goes to 127.0.0.1.
  return {"--cacert", ca, "--resolve", "localhost:" + std::to_string(server.port()) + ":127.0.0.1",
          server.url(path, "https", "localhost")};
}

// Expected values come from the bundle linked into this test rather than from literals, so the
// executable and the test must carry the same bundle. The script path found in the manifest is
// then reused for the caching, range and HEAD checks.
TEST(ServeCommand, ShellAssetsAndIcon) {
  TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  EXPECT_NE(server.startup().find("  Dashboard running at http://localhost:"), std::string::npos);

  // The shell: 14 lines, script and style sheet named by the carried manifest.
  auto shell = curl({server.url("/")});
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(shell.body, net::render_react_shell());
  // Thirteen newlines make fourteen lines because the last one has no newline after it.
  EXPECT_EQ(std::count(shell.body.begin(), shell.body.end(), '\n'), 13);
  auto manifest = common::parse(net::BUNDLE.find(".vite/manifest.json")->bytes);
  ASSERT_TRUE(manifest.ok());
  const auto& entry = (*manifest)["index.html"];
  const std::string script = asset_path(entry["file"].get<std::string>());
  const std::string style = asset_path(entry["css"][0].get<std::string>());
  EXPECT_NE(shell.body.find("<script type=\"module\" src=\"" + script + "\"></script>"), std::string::npos);
  EXPECT_NE(shell.body.find("<link rel=\"stylesheet\" href=\"" + style + "\">"), std::string::npos);

  // An asset: type, validators, one-year immutable caching, the carried bytes.
  const auto* file = net::BUNDLE.find(script.substr(8));
  ASSERT_NE(file, nullptr);
  // The tag is computed from the byte count and the bundle's modification time, not from the
  // content. The same value is sent back below in If-None-Match.
  const std::string etag = net::file_etag(file->bytes.size(), net::BUNDLE.modified_ms());
  auto js = curl({server.url(script)});
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.headers["content-type"], "application/javascript; charset=utf-8");
  EXPECT_EQ(js.headers["cache-control"], "public, max-age=31536000, immutable");
  EXPECT_EQ(js.headers["etag"], etag);
  EXPECT_EQ(js.headers["last-modified"], net::http_date(net::BUNDLE.modified_ms()));
  EXPECT_EQ(js.headers["accept-ranges"], "bytes");
  EXPECT_EQ(js.body, file->bytes);
  EXPECT_EQ(curl({server.url(style)}).headers["content-type"], "text/css; charset=utf-8");

  // Sending back the current tag must give a bare 304. The absent headers are checked with count,
  // since indexing would give an empty string and could not tell a missing header from an empty
  // one.
  auto again = curl({"-H", "If-None-Match: " + etag, server.url(script)});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  EXPECT_FALSE(again.headers.count("content-type"));
  EXPECT_FALSE(again.headers.count("content-length"));

  // Both ends of a byte range are inclusive: 10-19 is ten bytes, hence substr(10, 10). The total
  // after the slash stays the size of the whole file.
  auto part = curl({"-H", "Range: bytes=10-19", server.url(script)});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.headers["content-range"], "bytes 10-19/" + std::to_string(file->bytes.size()));
  EXPECT_EQ(part.body, file->bytes.substr(10, 10));
  auto beyond = curl({"-H", "Range: bytes=99999999-", server.url(script)});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers["content-range"], "bytes */" + std::to_string(file->bytes.size()));

  // Asset-name errors.
  struct Case {
    std::string path;
    int status;
    // An empty body means that only the status is compared.
    std::string body;
  };
  // The 400 cases decode properly but to a slash or a space, which the name may not hold. The 500
  // cases fail to decode: %zz is not hexadecimal, and %C3%28 is, but C3 opens a two-byte UTF-8
  // sequence that 28 cannot continue. The error text quotes the parameter still encoded.
  const Case cases[] = {
      {"/static/assets/missing.js", 404, "not found"},
      {"/static/assets/index.html", 404, "not found"},
      {"/static/assets/a%2Fb.js", 400, "invalid filename"},
      {"/static/assets/a%20b.js", 400, "invalid filename"},
      {"/static/assets/%zz", 500, R"({"error":"Failed to decode param '%zz'"})"},
      {"/static/assets/%C3%28", 500, R"({"error":"Failed to decode param '%C3%28'"})"},
      {"/static/assets/..", 404, ""},
      {"/static/assets/.", 404, ""},
  };
  for (const Case& c : cases) {
    auto a = curl({server.url(c.path)});
    EXPECT_EQ(a.status, c.status) << c.path;
    if (!c.body.empty()) {
      EXPECT_EQ(a.body, c.body) << c.path;
    }
  }

  // HEAD: the GET's headers, no body.
  auto head = curl({"-I", server.url("/")});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.headers["content-length"], std::to_string(shell.body.size()));
  EXPECT_TRUE(head.body.empty());
  auto head_asset = curl({"-I", server.url(script)});
  EXPECT_EQ(head_asset.headers["content-length"], std::to_string(file->bytes.size()));
  EXPECT_TRUE(head_asset.body.empty());

  auto svg = curl({server.url("/favicon.svg")});
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers["content-type"], "image/svg+xml");
  // With max-age=0 a cached icon is stale at once, unlike the assets above, which may be reused
  // for a year without asking.
  EXPECT_EQ(svg.headers["cache-control"], "public, max-age=0");
  EXPECT_EQ(svg.body, net::BUNDLE.find("favicon.svg")->bytes);
  auto ico = curl({server.url("/favicon.ico")});
  // The .ico path answers 204 without content, which makes it the small request that the HTTPS
  // test uses to show that the server responds.
  EXPECT_EQ(ico.status, 204);
  EXPECT_TRUE(ico.body.empty());
}

// The descriptors are read from outside, through the server's /proc entries: the links in fd tell
// what each one is, and the files in fdinfo give its flags.
TEST(ServeCommand, SocketsAndPipesAreCloseOnExec) {
  TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  // Hold a connection open so that an accepted socket exists too.
  int held = connect_to(server.port());
  ASSERT_GE(held, 0);
  // These 16 bytes are a request line without the blank line that ends the headers, so the request
  // stays incomplete and the server has nothing to answer yet.
  ASSERT_EQ(::send(held, "GET / HTTP/1.1\r\n", 16, 0), 16);
  const fs::path fd_dir = "/proc/" + std::to_string(server.pid()) + "/fd";
  int sockets = 0;
  // The server accepts the connection in its own time, so the listing is repeated for up to 100
  // rounds of 20 ms, about 2 s, until the listening and the accepted socket both show. The count
  // starts again in each round.
  for (int attempt = 0; attempt < 100 && sockets < 2; ++attempt) {
    sockets = 0;
    for (const auto& e : fs::directory_iterator(fd_dir)) {
      // A descriptor can be closed between the listing and this read. With an error code the link
      // then reads as an empty path and is not counted, where the other overload would throw.
      std::error_code ec;
      if (fs::read_symlink(e.path(), ec).string().starts_with("socket:")) ++sockets;
    }
    if (sockets < 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GE(sockets, 2);
  // Descriptors the test process itself handed down (its harness's) are not the server's.
  std::set<std::string> inherited;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    inherited.insert(fs::read_symlink(e.path(), ec).string());
  }
  int checked = 0;
  for (const auto& e : fs::directory_iterator(fd_dir)) {
    const int fd = std::stoi(e.path().filename().string());
    // Standard input, output and error are left out, as they are ordinarily passed on to children.
    if (fd <= 2) continue;
    std::ifstream info("/proc/" + std::to_string(server.pid()) + "/fdinfo/" + std::to_string(fd));
    std::string key, value;
    // Each fdinfo line is a key ending in a colon and a value, so the file can be read as pairs of
    // words.
    while (info >> key >> value) {
      if (key == "flags:") {
        // The kernel prints the flags in octal, hence base 8. The bit 02000000 tested below is
        // close-on-exec.
        const unsigned long flags = std::stoul(value, nullptr, 8);
        std::error_code ec;
        const std::string target = fs::read_symlink(e.path(), ec).string();
        // A descriptor without the bit is excused only if this process has the same target open
        // and it is not a socket. It then leaves the loop uncounted, so excused descriptors cannot
        // help to reach the minimum of `checked`.
        if (!(flags & 02000000) && inherited.count(target) && !target.starts_with("socket:")) break;
        EXPECT_TRUE(flags & 02000000) << "fd " << fd << " (" << target << ") is inherited by child processes";
        ++checked;
        break;
      }
    }
  }
  EXPECT_GE(checked, 3);  // at least the sockets and the I/O wake-up descriptors
  ::close(held);

  // A stop signal ends the process as that signal does, after the stop hooks.
  const int ws = server.stop();
  // stop() hands back a raw wait status. A server that caught SIGTERM and then exited normally,
  // with whatever code, would fail here.
  EXPECT_TRUE(WIFSIGNALED(ws) && WTERMSIG(ws) == SIGTERM) << ws;
}

// Each start goes through a shell that merges standard error into the captured output. Because of
// exec the shell is replaced, so the status is the server's own.
TEST(ServeCommand, LimitVariablesOutOfRangeStopTheStart) {
  TempDir dir;
  struct Case {
    std::string var, value, range;
  };
  // The numbers sit just outside the bounds, such as 1048577 against 1048576. "+8" would be in
  // range by value but is refused for its sign, "12x" for what follows the digits, and a variable
  // set to nothing is an error rather than the same as unset.
  const Case cases[] = {
      {"OMBRIX_MAX_CONNECTIONS", "0", "1 to 1000000"},
      {"OMBRIX_MAX_CONNECTIONS", "1000001", "1 to 1000000"},
      {"OMBRIX_MAX_CONNECTIONS", "many", "1 to 1000000"},
      {"OMBRIX_MAX_CONNECTIONS", "-5", "1 to 1000000"},
      {"OMBRIX_MAX_CONNECTIONS", "", "1 to 1000000"},
      {"OMBRIX_MAX_CONNECTIONS_PER_ADDRESS", "0", "1 to 1000000"},
      {"OMBRIX_MAX_BODY_MEMORY_MIB", "12x", "1 to 1048576"},
      {"OMBRIX_MAX_BODY_MEMORY_MIB", "+8", "1 to 1048576"},
      {"OMBRIX_MAX_BODY_MEMORY_MIB", "1048577", "1 to 1048576"},
  };
  for (const Case& c : cases) {
    auto r = run_command({"/bin/sh", "-c",
                          "cd '" + dir.path().string() + "' && " + c.var + "='" + c.value + "' exec '" +
                              test_support::kOmbrixBinary + "' --serve --port 0 2>&1"});
    EXPECT_EQ(r.status, 1) << c.var << "=" << c.value;
    // The whole output is compared, so a start that printed anything before or after this one line
    // would fail.
    EXPECT_EQ(r.out, "Error: " + c.var + " must be a whole number from " + c.range + ", not '" + c.value + "'\n");
  }
}

TEST(ServeCommand, ShellLoadsInHeadlessChromium) {
  const fs::path chromium = "/usr/bin/chromium";
  if (!fs::exists(chromium)) GTEST_SKIP() << "Debian's chromium is not installed";
  TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {});
  ASSERT_NE(server.port(), 0) << server.startup();
  // The script's output is parsed as JSON below: "h1" must be the sign-in heading, and "errors"
  // lists what the browser reported.
  auto r = run_command({"/usr/bin/python3", std::string(test_support::kSourceDir) + "/tests/net/browser_check.py",
                        chromium.string(), server.url("/"), "Sign in"});
  ASSERT_EQ(r.status, 0) << r.out;
  auto report = common::parse(r.out);
  ASSERT_TRUE(report.ok()) << r.out;
  // Nobody is signed in, so the app boots into its sign-in view; the only failed load the
  // browser may report is that signed-out answer of /api/auth/me.
  EXPECT_EQ((*report)["h1"], "Sign in") << r.out;
  // An empty list passes too. An entry must match in both status and path, so a 401 from another
  // address still fails.
  for (const auto& e : (*report)["errors"]) {
    const std::string text = e.get<std::string>();
    EXPECT_TRUE(text.find("status of 401") != std::string::npos && text.ends_with("/api/auth/me")) << text;
  }
}

TEST(ServeCommand, HttpsWithTheLocalCa) {
  TempDir dir;
  test_support::past_setup(dir.path());
  ServerProcess server(dir.path(), {}, {"OMBRIX_PROTOCOL=https"});
  ASSERT_NE(server.port(), 0) << server.startup();
  EXPECT_NE(server.startup().find("from the local CA created in"), std::string::npos) << server.startup();
  EXPECT_NE(server.startup().find("  Dashboard running at https://localhost:"), std::string::npos);
  // The server creates this CA while starting, so the file can be relied on only after the port
  // check above.
  const std::string ca = (dir.path() / ".ombrix" / "tls" / "ca-cert.pem").string();

  auto shell = curl(https_localhost(server, ca, "/"));
  EXPECT_EQ(shell.curl_status, 0);
  EXPECT_EQ(shell.status, 200);
  EXPECT_EQ(shell.body, net::render_react_shell());
  // curl compares the certificate with the host in the URL, so this request succeeds only if the
  // certificate covers the address as well as the name.
  auto by_address = curl({"--cacert", ca, server.url("/favicon.ico", "https", "127.0.0.1")});
  EXPECT_EQ(by_address.status, 204);
  // Plain HTTP to the TLS port gets no HTTP answer.
  auto plain = curl({server.url("/")});
  // Status 0 stands for no HTTP response at all, and curl itself must report a failure.
  EXPECT_EQ(plain.status, 0);
  EXPECT_NE(plain.curl_status, 0);

  // A client that connects and says nothing is dropped after 10 s; others are served
  // meanwhile.
  const auto connected = std::chrono::steady_clock::now();
  int silent = connect_to(server.port());
  ASSERT_GE(silent, 0);
  // These requests run while the silent connection is open. The check with a zero wait after the
  // loop confirms that it had not been dropped by then, so they were served beside it and not
  // after it.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(curl(https_localhost(server, ca, "/favicon.ico")).status, 204);
  }
  EXPECT_FALSE(closed_within(silent, std::chrono::milliseconds(0)));
  EXPECT_TRUE(closed_within(silent, std::chrono::seconds(20)));
  const auto waited = std::chrono::steady_clock::now() - connected;
  // The clock was read before connecting, so the measured time cannot come out shorter than the
  // server's own wait. The bound leaves half a second of slack below 10 s.
  EXPECT_GE(waited, std::chrono::milliseconds(9500));
  ::close(silent);
}

TEST(ServeCommand, HttpsWithTheOperatorsCertificate) {
  TempDir dir;
  test_support::past_setup(dir.path());
  const fs::path pair = dir.path() / "operator";
  ASSERT_TRUE(
      net::issue_local_certificate(pair, net::local_hosts(std::nullopt), std::chrono::system_clock::now()).ok());
  // No protocol variable is set here: giving the certificate and key is enough to make the server
  // speak HTTPS.
  ServerProcess server(dir.path(),
                       {"--tls-cert", (pair / "cert.pem").string(), "--tls-key", (pair / "key.pem").string()});
  ASSERT_NE(server.port(), 0) << server.startup();
  EXPECT_EQ(server.startup().find("WARNING"), std::string::npos) << server.startup();
  auto shell = curl(https_localhost(server, (pair / "ca-cert.pem").string(), "/"));
  EXPECT_EQ(shell.status, 200);
  EXPECT_FALSE(fs::exists(dir.path() / ".ombrix" / "tls"));  // no local CA in this mode

  // A pair that does not match stops the start with status 1.
  const fs::path other = dir.path() / "other";
  // The second pair is valid in itself. Only the mix of the first certificate with the second key
  // is wrong, so the failure below is about the match and not about a damaged file.
  ASSERT_TRUE(
      net::issue_local_certificate(other, net::local_hosts(std::nullopt), std::chrono::system_clock::now()).ok());
  auto failed = run_command({"/bin/sh", "-c",
                             "cd '" + dir.path().string() + "' && exec '" + test_support::kOmbrixBinary +
                                 "' --serve --port 0 --tls-cert '" + (pair / "cert.pem").string() + "' --tls-key '" +
                                 (other / "key.pem").string() + "' 2>&1"});
  EXPECT_EQ(failed.status, 1);
  // Only the beginning is compared; the cause after the indent is left open.
  EXPECT_TRUE(failed.out.starts_with("Error: TLS certificate '" + (pair / "cert.pem").string() + "' and key '" +
                                     (other / "key.pem").string() + "' do not form a usable pair\n\nCaused by:\n    "))
      << failed.out;
}

}  // namespace

TEST(ServeCommand, EncryptedCaKeyStopsTheStartWithoutAskingForAPassPhrase) {
  if (!fs::exists("/usr/bin/script")) GTEST_SKIP() << "script(1) is not installed";
  TempDir dir;
  // The CA is issued into the directory the server uses for its local one, so the start below
  // finds a kept CA instead of creating its own.
  const fs::path tls_dir = net::local_tls_dir(dir.path());
  ASSERT_TRUE(
      net::issue_local_certificate(tls_dir, net::local_hosts(std::nullopt), std::chrono::system_clock::now()).ok());
  // The kept CA key, encrypted with a pass phrase by hand.
  const fs::path ca_key = tls_dir / "ca-key.pem";
  const std::string plain = test_support::read_file(ca_key);
  // The BIO reads straight from the string's memory without copying it, so `plain` must stay alive
  // and unchanged until the BIO is freed.
  BIO* in = BIO_new_mem_buf(plain.data(), static_cast<int>(plain.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  ASSERT_NE(key, nullptr);
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "secret";
  // The length 6 leaves out the terminating zero of `pass`. The return value 1 means success.
  ASSERT_EQ(PEM_write_bio_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), pass, 6, nullptr, nullptr), 1);
  EVP_PKEY_free(key);
  char* data = nullptr;
  const long n = BIO_get_mem_data(out, &data);
  // `data` points into the BIO's own buffer, so the bytes are copied into a string before the BIO
  // is freed.
  test_support::write_file(ca_key, std::string(data, static_cast<std::size_t>(n)));
  BIO_free(out);

  // On a terminal (script gives it one) an unanswered prompt would hold the start forever;
  // `timeout` turns that into status 124.
  auto r = run_command({"timeout", "60", "script", "-qec",
                        "cd '" + dir.path().string() + "' && OMBRIX_PROTOCOL=https exec '" +
                            test_support::kOmbrixBinary + "' --serve --port 0",
                        "/dev/null"});
  // With -e, script returns the status of the command it ran, so 1 here is the server's own
  // refusal and not a result of script.
  EXPECT_EQ(r.status, 1) << r.out;
  EXPECT_NE(r.out.find("Error: the local CA key at " + ca_key.string() + " cannot be used"), std::string::npos)
      << r.out;
  // OpenSSL's default prompt contains these words, so finding them would mean that the key was
  // loaded with the prompt still active.
  EXPECT_EQ(r.out.find("pass phrase"), std::string::npos) << r.out;
}

#include "http/mail.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/json.h"
#include "http/child_process.h"
#include "http/peers.h"

namespace {

using test_support::FakeCurl;
using test_support::PythonPeer;
using ::testing::HasSubstr;

// Login and `secure` keep their defaults here, so tests that need them set them on the returned
// object. The 15 seconds come back in the tests as curl's `--max-time 15`.
http::SmtpServer server_at(std::string host, std::uint16_t port) {
  http::SmtpServer s;
  s.host = std::move(host);
  s.port = port;
  s.timeout_secs = 15;
  return s;
}

// The body holds a bare line feed to show the change to CRLF, and two recipients show both the
// joined To header and one `--mail-rcpt` for each address.
http::MailMessage two_recipients() {
  http::MailMessage m;
  m.from = "ombrix@example.com";
  m.to = {"qa@example.com", "lead@example.com"};
  m.subject = "Run #12 failed";
  m.body = "3 tests failed.\nSee the dashboard.";
  return m;
}

// The exact result of formatting two_recipients(): CRLF after each header, an empty line, then the
// body with no line end added. The same text is expected on curl's standard input and in the data
// the TLS server receives.
constexpr const char* kTwoRecipientsText =
    "From: ombrix@example.com\r\n"
    "To: qa@example.com, lead@example.com\r\n"
    "Subject: Run #12 failed\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "3 tests failed.\r\nSee the dashboard.";

// ---- with a fake curl ----

TEST(MailFormat, HeadersAreOneLineEachAndBodyGetsCrLf) {
  EXPECT_EQ(http::format_message(two_recipients()), kTwoRecipientsText);
  http::MailMessage m;
  // Line breaks inside header values are dropped, not replaced by a space: "a@x\r\nBcc: evil@x"
  // stays on the From line as "a@xBcc: evil@x", so a value cannot start a header of its own.
  m.from = "a@x\r\nBcc: evil@x";
  m.to = {"b@x\n", "c@x"};
  m.subject = "line one\nline two";
  m.body = "a\nb";
  EXPECT_EQ(http::format_message(m),
            "From: a@xBcc: evil@x\r\nTo: b@x, c@x\r\nSubject: line oneline two\r\n"
            "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\na\r\nb");
}

TEST(MailCurl, PlainSendArgumentsAndMessage) {
  FakeCurl curl;
  auto r = http::send_mail(server_at("mail.example.com", 587), two_recipients());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "sent (2 recipient(s))");
  // Without a login `--ssl` is enough: curl tries STARTTLS but goes on if the server has none.
  // `--upload-file -` makes curl read the message from standard input, which is why the formatted
  // text is looked for there.
  EXPECT_EQ(curl.argv(), (std::vector<std::string>{"-sS", "--max-time", "15", "smtp://mail.example.com:587",
                                                   "--mail-from", "ombrix@example.com", "--mail-rcpt", "qa@example.com",
                                                   "--mail-rcpt", "lead@example.com", "--ssl", "--upload-file", "-"}));
  EXPECT_EQ(curl.input(), kTwoRecipientsText);
}

// The login is handed to curl in an in-memory file on its descriptor 3: no file on any
// disk ever holds the password, so nothing of it can stay behind however the process ends.
TEST(MailCurl, LoginGoesThroughAnInMemoryFile) {
  struct Case {
    bool secure;
    std::optional<std::string> user;
    std::optional<std::string> password;
    std::optional<std::string> config;  // nothing: no login file
    std::vector<std::string> tail;      // the arguments after the recipients
  };
  // A user name that is missing or empty means no login file, even when a password is set. With a
  // login, a plain smtp URL gets `--ssl-reqd` instead of `--ssl`; smtps is encrypted from the
  // start and gets neither. A missing password is written as an empty one ("bob:"), and quotes in
  // a password are escaped with a backslash.
  const std::vector<Case> cases = {
      {true, "bob", "pw \"x\"", "user = \"bob:pw \\\"x\\\"\"\n", {"-K", "/dev/fd/3"}},
      {false, "bob", "pw", "user = \"bob:pw\"\n", {"-K", "/dev/fd/3", "--ssl-reqd"}},
      {false, "bob", std::nullopt, "user = \"bob:\"\n", {"-K", "/dev/fd/3", "--ssl-reqd"}},
      {false, "", "pw", std::nullopt, {"--ssl"}},
      {true, std::nullopt, "pw", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    // Each row gets its own fake, so what is read back below belongs to this row's send.
    FakeCurl curl;
    auto server = server_at("10.0.0.5", 465);
    server.secure = c.secure;
    server.user = c.user;
    server.password = c.password;
    http::MailMessage m;
    m.from = "a@x";
    m.to = {"b@x"};
    ASSERT_TRUE(http::send_mail(server, m).ok());
    auto argv = curl.argv();
    EXPECT_EQ(argv[3], c.secure ? "smtps://10.0.0.5:465" : "smtp://10.0.0.5:465");
    // Eight arguments come first: `-sS`, `--max-time`, `15`, the URL, `--mail-from`, `a@x`,
    // `--mail-rcpt`, `b@x`. The offset holds for exactly one recipient; a second would make it 10.
    // The last two are the upload pair, checked separately.
    std::vector<std::string> tail(argv.begin() + 8, argv.end() - 2);
    EXPECT_EQ(tail, c.tail);
    EXPECT_EQ(std::vector<std::string>(argv.end() - 2, argv.end()), (std::vector<std::string>{"--upload-file", "-"}));
    if (c.config) {
      EXPECT_EQ(curl.k_file(), *c.config);
      // Linux shows a file made by memfd_create under this kind of name, so the match proves that
      // the login did not come from a path on disk.
      EXPECT_EQ(curl.k_file_location(), "/memfd:ombrix-curl-config (deleted)");
    }
    // An empty string is a substring of every argument, so an empty password has to be left out of
    // this check.
    if (c.password && !c.password->empty()) {
      for (const auto& a : argv) EXPECT_THAT(a, ::testing::Not(HasSubstr(*c.password)));
    }
  }
}

TEST(MailCurl, BadInputIsRefusedBeforeCurlStarts) {
  struct Case {
    std::string host;
    std::string from;
    std::vector<std::string> to;
    std::string error;
  };
  const std::string required = "SMTP host, from and at least one recipient are required.";
  const std::string bad_host = "SMTP host must be a host name or an IP address.";
  const std::string bad_address = "SMTP sender and recipient addresses must not contain control characters.";
  // Blank text counts as missing, including a lone no-break space, but a host with text in it is
  // not trimmed: " mail" is refused as a bad host. The port has its own field, so "mail:25" is
  // refused, and a bare IPv6 address needs brackets. The last row gives the length 4 explicitly,
  // since the NUL would otherwise end the string at "c@x".
  const std::vector<Case> cases = {
      {" \t", "a@x", {"b@x"}, required},       {"mail", "", {"b@x"}, required},
      {"mail", "\u00a0", {"b@x"}, required},   {"mail", "a@x", {}, required},
      {"mail/evil", "a@x", {"b@x"}, bad_host}, {"user@mail", "a@x", {"b@x"}, bad_host},
      {"mail:25", "a@x", {"b@x"}, bad_host},   {" mail", "a@x", {"b@x"}, bad_host},
      {"mail..x", "a@x", {"b@x"}, bad_host},   {"::1", "a@x", {"b@x"}, bad_host},
      {"[::1", "a@x", {"b@x"}, bad_host},      {"mail", "a@x", {"b@x\r\nRCPT TO:<evil@x>"}, bad_address},
      {"mail", "a@x\n", {"b@x"}, bad_address}, {"mail", "a@x", {"b@x", std::string("c@x\0", 4)}, bad_address},
  };
  FakeCurl curl;
  for (const auto& c : cases) {
    http::MailMessage m;
    m.from = c.from;
    m.to = c.to;
    auto r = http::send_mail(server_at(c.host, 25), m);
    ASSERT_FALSE(r.ok()) << c.host << " " << c.from;
    EXPECT_EQ(r.error().to_string(), c.error) << c.host << " " << c.from;
  }
  // A connection check needs neither sender nor recipients, so its message for an empty host names
  // the host alone.
  auto v = http::verify_smtp(server_at("", 25));
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "SMTP host is required.");
  auto vh = http::verify_smtp(server_at("a b", 25));
  ASSERT_FALSE(vh.ok());
  EXPECT_EQ(vh.error().to_string(), bad_host);
  // One fake serves all the refused calls above, so this single check covers them all. It has to
  // stay ahead of the loop below, whose hosts are accepted and do start curl.
  EXPECT_FALSE(curl.ran());

  // The accepted counterparts of the refused hosts: a bracketed IPv6 address, an underscore, one
  // trailing dot (while "mail..x" is refused) and a letter outside ASCII.
  for (const char* host : {"mail.example.com", "127.0.0.1", "[::1]", "smtp-relay_1.local.", "b\u00fccher.example"}) {
    ASSERT_TRUE(http::verify_smtp(server_at(host, 25)).ok()) << host;
  }
}

TEST(MailCurl, ExitStatusMapping) {
  FakeCurl curl;
  http::MailMessage m = two_recipients();
  // The arguments are curl's standard output, its exit status and its standard error. On a
  // non-zero status the error is the standard error text without its final line feed.
  curl.answer("", 67, "curl: (67) Login denied\n");
  auto denied = http::send_mail(server_at("mail", 25), m);
  ASSERT_FALSE(denied.ok());
  EXPECT_EQ(denied.error().to_string(), "curl: (67) Login denied");
  // With nothing on standard error a fixed text is used; what curl wrote to standard output is not
  // passed on.
  curl.answer("ignored output", 28, "");
  auto silent = http::send_mail(server_at("mail", 25), m);
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().to_string(), "SMTP send failed.");

  curl.answer("214 help", 0);
  auto ok = http::verify_smtp(server_at("mail", 2525));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "SMTP connection OK.");
  // The check sends no sender, recipient or upload arguments, so curl only talks to the server and
  // gets no input. The server's "214 help" reply is not part of the result.
  EXPECT_EQ(curl.argv(), (std::vector<std::string>{"-sS", "--max-time", "15", "smtp://mail:2525", "--ssl"}));
  EXPECT_EQ(curl.input(), "");
  curl.answer("", 7, "");
  auto failed = http::verify_smtp(server_at("mail", 2525));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "SMTP connection failed.");
  curl.answer("", 7, "curl: (7) Failed to connect\n");
  failed = http::verify_smtp(server_at("mail", 2525));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().to_string(), "curl: (7) Failed to connect");
}

TEST(MailCurl, MissingCurlLeavesNoLoginFileBehind) {
  test_support::TempDir empty;
  test_support::TempDir tmp;
  // With PATH naming an empty directory curl cannot be found and the spawn itself fails. TMPDIR
  // points at a second empty directory, so a login file left there would show up in the last
  // check.
  test_support::ScopedEnv path("PATH", empty.path().string());
  test_support::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
  auto server = server_at("mail", 25);
  server.user = "bob";
  server.password = "pw";
  auto s = http::send_mail(server, two_recipients());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().to_string(), "Failed to spawn curl (is it installed?): No such file or directory");
  auto v = http::verify_smtp(server);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().to_string(), "Failed to run curl: No such file or directory");
  // headline() is the error without its system cause; to_string() adds that cause after a colon.
  EXPECT_EQ(s.error().headline(), "Failed to spawn curl (is it installed?)");
  EXPECT_EQ(v.error().headline(), "Failed to run curl");
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// ---- with real curl against a small SMTP server on 127.0.0.1 ----

// The raw DATA bytes the server received.
std::string data_of(const common::Json& record) {
  // Two hex digits make one byte, so "0d0a" becomes CR LF. The loop bound stops before a lone last
  // digit and gives an empty result for an empty string.
  const std::string hex = record["data_hex"];
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// Reads the whole file anew at each call, so a later call also sees messages that arrived in
// between. Blank lines are skipped.
std::vector<common::Json> records(const std::filesystem::path& file) {
  std::vector<common::Json> out;
  std::istringstream lines(test_support::read_file(file));
  for (std::string line; std::getline(lines, line);) {
    if (!line.empty()) out.push_back(common::Json::parse(line));
  }
  return out;
}

TEST(MailSmtp, PlainMessageArrivesByteForByte) {
  test_support::NoProxy no_proxy;
  test_support::TempDir dir;
  // The constructor blocks until the server has printed its port, so the port can be used at once.
  // Declared after the directory, the server is killed before the directory is removed.
  PythonPeer smtp({test_support::source_file("tests/http/fake_smtp_server.py"), (dir / "mail.jsonl").string()});
  http::MailMessage m = two_recipients();
  m.subject = "Ünïcode subject\nwith a line feed";
  auto r = http::send_mail(server_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port())), m);
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "sent (2 recipient(s))");
  const auto got = records(dir / "mail.jsonl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["from"], "ombrix@example.com");
  EXPECT_EQ(got[0]["to"], common::Json::parse(R"(["qa@example.com", "lead@example.com"])"));
  const std::string raw = data_of(got[0]);
  EXPECT_EQ(raw, http::format_message(m));
  EXPECT_THAT(raw, HasSubstr("Subject: Ünïcode subjectwith a line feed\r\n"));

  auto v = http::verify_smtp(server_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port())));
  ASSERT_TRUE(v.ok()) << v.error().to_string();
  EXPECT_EQ(*v, "SMTP connection OK.");

  http::MailMessage injected = two_recipients();
  // The count stays at 1 afterwards, which shows two things: the refused message never arrived,
  // and the connection check before it left no message either.
  injected.to = {"qa@example.com\r\nRCPT TO:<evil@example.com>"};
  auto refused = http::send_mail(server_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port())), injected);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(records(dir / "mail.jsonl").size(), 1u);
}

class MailSmtpTls : public ::testing::Test {
 protected:
  // Makes a fresh key and self-signed certificate for each test. The subjectAltName is needed
  // because curl compares the IP address it connects to with that entry, and `-nodes` leaves the
  // key unencrypted so the server can load it without a passphrase.
  void SetUp() override {
    const auto run =
        http::run_child({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                         "-nodes", "-keyout", (dir_ / "key.pem").string(), "-out", (dir_ / "cert.pem").string(),
                         "-days", "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"},
                        "");
    ASSERT_TRUE(run.ok() && run.exit_code == 0) << run.err;
    // Makes curl trust the self-signed certificate. The variable can only be set once the
    // certificate's path is filled, hence the optional member.
    ca_.emplace("CURL_CA_BUNDLE", (dir_ / "cert.pem").string());
  }
  // User name on the first line, password on the second. Called while the server's arguments are
  // being built, so the file exists before the server starts.
  std::string login_file() {
    test_support::write_file(dir_ / "login", "bob\ns3cret-Pw\n");
    return (dir_ / "login").string();
  }
  test_support::NoProxy no_proxy_;
  test_support::TempDir dir_;
  std::optional<test_support::ScopedEnv> ca_;
};

TEST_F(MailSmtpTls, LoginAfterStartTlsWithoutPasswordInArguments) {
  PythonPeer smtp({test_support::source_file("tests/http/fake_smtp_server.py"), (dir_ / "mail.jsonl").string(), "--tls",
                   (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), "--login-file", login_file()});
  auto server = server_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port()));
  server.user = "bob";
  server.password = "s3cret-Pw";
  auto r = http::send_mail(server, two_recipients());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(*r, "sent (2 recipient(s))");
  const auto got = records(dir_ / "mail.jsonl");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["login"], "bob:s3cret-Pw");
  EXPECT_EQ(got[0]["tls"], true);
  // The same promises as with the fake, now for real curl: no password among the arguments, and
  // exactly one login file, the in-memory one.
  EXPECT_EQ(got[0]["password_in_argv"], false);
  ASSERT_EQ(got[0]["login_files"].size(), 1u);
  EXPECT_EQ(got[0]["login_files"][0][0], "/memfd:ombrix-curl-config (deleted)");
  EXPECT_EQ(data_of(got[0]), kTwoRecipientsText);

  auto ok = http::verify_smtp(server);
  ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  // Only the password changes, and curl answers with 67, its code for a refused login. This shows
  // that the connection check really logs in.
  server.password = "wrong";
  auto denied = http::verify_smtp(server);
  ASSERT_FALSE(denied.ok());
  EXPECT_THAT(denied.error().to_string(), HasSubstr("curl: (67)"));
}

TEST_F(MailSmtpTls, LoginIsNeverSentWithoutTls) {
  // This server offers no STARTTLS: with a login, curl must give up before AUTH.
  PythonPeer smtp({test_support::source_file("tests/http/fake_smtp_server.py"), (dir_ / "mail.jsonl").string(),
                   "--login-file", login_file()});
  auto server = server_at("127.0.0.1", static_cast<std::uint16_t>(smtp.port()));
  server.user = "bob";
  server.password = "s3cret-Pw";
  auto r = http::send_mail(server, two_recipients());
  ASSERT_FALSE(r.ok());
  // 64 is curl's code for a required TLS level that could not be reached; it follows from the
  // `--ssl-reqd` that goes with a login on a plain smtp URL.
  EXPECT_THAT(r.error().to_string(), HasSubstr("curl: (64)"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "mail.jsonl"));
}

}  // namespace

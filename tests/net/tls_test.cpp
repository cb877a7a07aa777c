#include "net/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/full_disk.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::mode_of;
using test_support::names_in;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using Clock = std::chrono::system_clock;

constexpr const char* kVars[] = {"OMBRIX_PROTOCOL", "OMBRIX_TLS_CERT", "OMBRIX_TLS_KEY",
                                 "TRV_TLS_CERT",    "TRV_TLS_KEY",     "OMBRIX_TLS_HOSTS"};

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  void TearDown() override {
    for (const char* v : kVars) ::unsetenv(v);
  }
  TempDir root_;
};

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using Cert = std::unique_ptr<X509, X509Free>;

std::vector<Cert> read_certs(const fs::path& p) {
  const std::string text = read_file(p);
  BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  std::vector<Cert> out;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(x);
  BIO_free(bio);
  return out;
}

std::vector<std::string> alt_names(X509* x) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == GEN_DNS) {
      out.push_back("DNS " + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(g->d.dNSName)),
                                         ASN1_STRING_length(g->d.dNSName)));
    } else if (g->type == GEN_IPADD) {
      out.push_back("IP " + std::to_string(ASN1_STRING_length(g->d.iPAddress)) + " bytes");
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

Clock::time_point not_after(X509* x) {
  std::tm tm{};
  ASN1_TIME_to_tm(X509_get0_notAfter(x), &tm);
  return Clock::from_time_t(timegm(&tm));
}

// True when `leaf` verifies against `ca` alone, for server use.
bool verifies(X509* leaf, X509* ca) {
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, ca);
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  X509_STORE_CTX_init(ctx, store, leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx, X509_PURPOSE_SSL_SERVER);
  const bool ok = X509_verify_cert(ctx) == 1;
  X509_STORE_CTX_free(ctx);
  X509_STORE_free(store);
  return ok;
}

TEST_F(TlsTest, ProtocolAndFileDecisions) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    std::optional<std::string> cert, key;
    std::string want;  // "plain", "files <cert> <key>", "local", or "error <message>"
    std::vector<std::string> notes;
  };
  const std::string note = "  NOTE:      OMBRIX_PROTOCOL=http - the configured TLS certificate is not used.";
  const std::string misconfigured =
      "error TLS misconfigured: set BOTH OMBRIX_TLS_CERT and OMBRIX_TLS_KEY (file paths), or neither.";
  const Case cases[] = {
      {{}, {}, {}, "plain", {}},
      {{{"OMBRIX_PROTOCOL", "   "}}, {}, {}, "plain", {}},
      {{{"OMBRIX_PROTOCOL", "http"}}, {}, {}, "plain", {}},
      {{{"OMBRIX_PROTOCOL", "HTTP"}}, {}, std::string("k.pem"), "plain", {note}},
      {{{"OMBRIX_PROTOCOL", " ftp "}},
       {},
       {},
       "error OMBRIX_PROTOCOL must be \"https\" or \"http\" (got \" ftp \")",
       {}},
      {{}, std::string("c.pem"), std::string("k.pem"), "files c.pem k.pem", {}},
      {{{"OMBRIX_TLS_KEY", " env-k.pem "}}, std::string("c.pem"), {}, "files c.pem env-k.pem", {}},
      {{{"TRV_TLS_CERT", "old-c.pem"}, {"TRV_TLS_KEY", "old-k.pem"}, {"OMBRIX_PROTOCOL", "https"}},
       {},
       {},
       "files old-c.pem old-k.pem",
       {}},
      {{{"OMBRIX_TLS_CERT", "  "}}, {}, std::string("k.pem"), misconfigured, {}},
      {{{"OMBRIX_PROTOCOL", "https"}}, std::string("c.pem"), {}, misconfigured, {}},
  };
  for (const Case& c : cases) {
    SetUp();
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    auto r = net::resolve(root_.path(), c.cert, c.key);
    std::string got;
    if (!r.ok()) {
      got = "error " + r.error().to_string();
    } else if (!r->files) {
      got = "plain";
    } else {
      got = "files " + r->files->cert.string() + " " + r->files->key.string();
    }
    EXPECT_EQ(got, c.want) << c.want;
    if (r.ok()) {
      EXPECT_EQ(r->notes, c.notes) << c.want;
    }
  }
  // None of these touched the file system.
  EXPECT_FALSE(fs::exists(root_.path() / ".ombrix"));
}

TEST_F(TlsTest, LocalCaCreatedThenKept) {
  ::setenv("OMBRIX_PROTOCOL", " HTTPS ", 1);
  const fs::path dir = net::local_tls_dir(root_.path());
  EXPECT_EQ(dir, root_.path() / ".ombrix" / "tls");

  auto first = net::resolve(root_.path(), {}, {});
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  ASSERT_TRUE(first->files);
  EXPECT_EQ(first->files->cert, dir / "cert.pem");
  EXPECT_EQ(first->files->key, dir / "key.pem");
  EXPECT_EQ(first->notes,
            (std::vector<std::string>{
                "  TLS:       certificate for localhost, 127.0.0.1, ::1, from the local CA created in " + dir.string(),
                "             Browsers warn, and the Trace Viewer stays empty, until " + (dir / "ca-cert.pem").string(),
                "             is trusted on each machine whose browser opens this server (Firefox keeps",
                "             its own store). Reached by another name or address? Add it to OMBRIX_TLS_HOSTS.",
            }));
  EXPECT_EQ(mode_of(dir / "ca-key.pem"), 0600u);
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);
  const std::string ca_text = read_file(dir / "ca-cert.pem");
  const std::string key_text = read_file(dir / "key.pem");
  EXPECT_TRUE(read_file(dir / "ca-key.pem").starts_with("-----BEGIN PRIVATE KEY-----\n"));

  auto chain = read_certs(dir / "cert.pem");
  ASSERT_EQ(chain.size(), 2u);
  auto ca = read_certs(dir / "ca-cert.pem");
  ASSERT_EQ(ca.size(), 1u);
  EXPECT_EQ(X509_cmp(chain[1].get(), ca[0].get()), 0);
  EXPECT_TRUE(verifies(chain[0].get(), ca[0].get()));
  EXPECT_EQ(X509_NAME_cmp(X509_get_issuer_name(chain[0].get()), X509_get_subject_name(ca[0].get())), 0);
  // The CA signs server certificates only (path length 0); the server certificate is no CA.
  EXPECT_EQ(X509_get_pathlen(ca[0].get()), 0);
  EXPECT_TRUE(X509_get_extension_flags(ca[0].get()) & EXFLAG_CA);
  EXPECT_FALSE(X509_get_extension_flags(chain[0].get()) & EXFLAG_CA);
  EXPECT_EQ(alt_names(chain[0].get()), (std::vector<std::string>{"DNS localhost", "IP 4 bytes", "IP 16 bytes"}));
  const auto now = Clock::now();
  using Days = std::chrono::duration<double, std::ratio<86400>>;
  EXPECT_NEAR(Days(not_after(ca[0].get()) - now).count(), 3650, 0.01);
  EXPECT_NEAR(Days(not_after(chain[0].get()) - now).count(), 397, 0.01);
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(ca[0].get()), NID_commonName, cn, sizeof cn);
  EXPECT_TRUE(std::string(cn).starts_with("ombrix local CA (")) << cn;

  // An operator widened the kept CA key's mode: it is tightened again, as the server key is.
  ::chmod((dir / "ca-key.pem").c_str(), 0644);
  auto second = net::resolve(root_.path(), {}, {});
  ASSERT_TRUE(second.ok()) << second.error().to_string();
  EXPECT_EQ(mode_of(dir / "ca-key.pem"), 0600u);
  EXPECT_NE(second->notes.at(0).find("from the local CA kept in"), std::string::npos);
  EXPECT_EQ(second->notes.size(), 4u);  // ten years left: no warning
  EXPECT_EQ(read_file(dir / "ca-cert.pem"), ca_text);
  EXPECT_NE(read_file(dir / "key.pem"), key_text);
  auto chain2 = read_certs(dir / "cert.pem");
  ASSERT_EQ(chain2.size(), 2u);
  EXPECT_TRUE(verifies(chain2[0].get(), ca[0].get()));
}

TEST_F(TlsTest, KeptCaNearItsEndWarnsAndCapsTheCertificate) {
  const fs::path dir = net::local_tls_dir(root_.path());
  // A CA made 3600 days ago has 50 days left.
  auto old =
      net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now() - std::chrono::hours(24 * 3600));
  ASSERT_TRUE(old.ok()) << old.error().to_string();
  ::setenv("OMBRIX_PROTOCOL", "https", 1);
  auto r = net::resolve(root_.path(), {}, {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->notes.size(), 7u);
  EXPECT_TRUE(r->notes[4].starts_with("  WARNING:   the local CA expires on ")) << r->notes[4];
  EXPECT_NE(r->notes[5].find(dir.string()), std::string::npos);
  auto chain = read_certs(dir / "cert.pem");
  ASSERT_EQ(chain.size(), 2u);
  EXPECT_EQ(not_after(chain[0].get()), not_after(chain[1].get()));
  EXPECT_EQ(not_after(chain[1].get()), old->ca_not_after);
}

TEST_F(TlsTest, HostListAndAltNames) {
  using Hosts = std::vector<std::string>;
  EXPECT_EQ(net::local_hosts("myhost, 10.0.0.5  localhost"),
            (Hosts{"localhost", "127.0.0.1", "::1", "myhost", "10.0.0.5"}));
  EXPECT_EQ(net::local_hosts("a\u2003b,,a\tc"), (Hosts{"localhost", "127.0.0.1", "::1", "a", "b", "c"}));
  EXPECT_EQ(net::local_hosts(""), (Hosts{"localhost", "127.0.0.1", "::1"}));

  ::setenv("OMBRIX_PROTOCOL", "https", 1);
  ::setenv("OMBRIX_TLS_HOSTS", "myhost, 10.0.0.5  localhost [::2]", 1);
  auto r = net::resolve(root_.path(), {}, {});
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->notes[0].starts_with(
      "  TLS:       certificate for localhost, 127.0.0.1, ::1, myhost, 10.0.0.5, [::2], from the local CA"));
  auto chain = read_certs(r->files->cert);
  EXPECT_EQ(alt_names(chain.at(0).get()), (std::vector<std::string>{"DNS localhost", "IP 4 bytes", "IP 16 bytes",
                                                                    "DNS myhost", "IP 4 bytes", "DNS [::2]"}));

  ::setenv("OMBRIX_TLS_HOSTS", "h\xc3\xb4te", 1);
  auto bad = net::resolve(root_.path(), {}, {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().to_string(), "\"h\xc3\xb4te\" is not a usable host name");
}

TEST_F(TlsTest, LoneCaFileIsReplacedAndKeyTightened) {
  const fs::path dir = net::local_tls_dir(root_.path());
  write_file(dir / "ca-key.pem", "left over");
  write_file(dir / "key.pem", "old key");
  ::chmod((dir / "key.pem").c_str(), 0644);
  auto r = net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now());
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_TRUE(r->ca_created);
  EXPECT_TRUE(read_file(dir / "ca-key.pem").starts_with("-----BEGIN PRIVATE KEY-----"));
  EXPECT_EQ(read_certs(dir / "ca-cert.pem").size(), 1u);
  EXPECT_EQ(mode_of(dir / "key.pem"), 0600u);

  EXPECT_TRUE(net::write_private(dir / "secret", "x").ok());
  EXPECT_EQ(mode_of(dir / "secret"), 0600u);
  auto fails = net::write_private(dir / "missing" / "secret", "x");
  ASSERT_FALSE(fails.ok());
  EXPECT_TRUE(fails.error().to_string().starts_with("cannot write " + (dir / "missing" / "secret").string() + ": "));

  // A folder that cannot be made: its parent is a file.
  write_file(root_.path() / "plain", "x");
  auto no_dir =
      net::issue_local_certificate(root_.path() / "plain" / "tls", net::local_hosts(std::nullopt), Clock::now());
  ASSERT_FALSE(no_dir.ok());
  EXPECT_TRUE(no_dir.error().to_string().starts_with("cannot create " + (root_.path() / "plain" / "tls").string()));
}

TEST_F(TlsTest, OperatorFiles) {
  // Two independent pairs made by the local CA code serve as operator files.
  const fs::path a = root_.path() / "a";
  const fs::path b = root_.path() / "b";
  ASSERT_TRUE(net::issue_local_certificate(a, net::local_hosts(std::nullopt), Clock::now()).ok());
  ASSERT_TRUE(net::issue_local_certificate(b, net::local_hosts(std::nullopt), Clock::now()).ok());

  EXPECT_TRUE(net::load_server_config(a / "cert.pem", a / "key.pem").ok());
  struct Case {
    fs::path cert, key;
    std::string prefix;
  };
  write_file(root_.path() / "empty.pem", "no sections here\n");
  write_file(root_.path() / "broken.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n");
  const std::string ca = (a / "ca-cert.pem").string();
  const Case cases[] = {
      {a / "cert.pem", b / "key.pem",
       "TLS certificate '" + (a / "cert.pem").string() + "' and key '" + (b / "key.pem").string() +
           "' do not form a usable pair: "},
      {a / "cert.pem", a / "cert.pem", "TLS key not readable at '" + (a / "cert.pem").string() + "': "},
      {root_.path() / "none.pem", a / "key.pem",
       "TLS certificate not readable at '" + (root_.path() / "none.pem").string() + "': "},
      {root_.path() / "empty.pem", a / "key.pem",
       "TLS certificate at '" + (root_.path() / "empty.pem").string() + "' holds no certificate"},
      {root_.path() / "broken.pem", a / "key.pem",
       "TLS certificate not readable at '" + (root_.path() / "broken.pem").string() + "': "},
  };
  for (const Case& c : cases) {
    auto r = net::load_server_config(c.cert, c.key);
    ASSERT_FALSE(r.ok()) << c.prefix;
    EXPECT_TRUE(r.error().to_string().starts_with(c.prefix)) << r.error().to_string();
  }
}

TEST_F(TlsTest, InitWarnsAboutSelfSignedAndSetsActive) {
  const fs::path dir = root_.path() / "pair";
  ASSERT_TRUE(net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now()).ok());
  // The CA certificate is self-signed; with its own key it is a usable (if untrusted) pair.
  testing::internal::CaptureStdout();
  auto st = net::init(root_.path(), (dir / "ca-cert.pem").string(), (dir / "ca-key.pem").string());
  const std::string out = testing::internal::GetCapturedStdout();
  ASSERT_TRUE(st.ok()) << st.error().to_string();
  EXPECT_TRUE(out.starts_with("  WARNING:   the TLS certificate is self-signed. The Trace Viewer will NOT work:\n"))
      << out;
  EXPECT_TRUE(out.ends_with("             certificate at all - drop the TLS flags.\n")) << out;
  EXPECT_TRUE(net::ACTIVE.active());
  // Written once: a second init keeps the first configuration.
  auto first = net::ACTIVE.config();
  ::setenv("OMBRIX_PROTOCOL", "http", 1);
  ASSERT_TRUE(net::init(root_.path(), {}, {}).ok());
  EXPECT_EQ(net::ACTIVE.config(), first);
}

using TlsFullDisk = test_support::FullDiskTest;

// A CA whose key fits on the disk but whose certificate does not leaves neither file, so
// the next start with room creates the CA again instead of failing on an empty certificate.
TEST_P(TlsFullDisk, ACaThatCannotBeWrittenWholeLeavesNoFile) {
  const fs::path dir = data() / "tls";
  fs::create_directories(dir);
  disk_.fill(300);  // room for the CA key (241 bytes), not for its certificate
  auto full = net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now());
  disk_.free();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "cannot write " + (dir / "ca-cert.pem").string() + ": No space left on device");
  EXPECT_EQ(names_in(dir), std::vector<std::string>{});

  auto next = net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now());
  ASSERT_TRUE(next.ok()) << next.error().to_string();
  EXPECT_TRUE(next->ca_created);
  EXPECT_TRUE(net::load_server_config(next->files.cert, next->files.key).ok());
}

// A new server pair that cannot be written leaves the previous pair whole and usable.
TEST_P(TlsFullDisk, AServerPairThatCannotBeWrittenKeepsThePreviousOne) {
  const fs::path dir = data() / "tls";
  auto first = net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now());
  ASSERT_TRUE(first.ok()) << first.error().to_string();
  const std::string key = read_file(first->files.key);
  const std::string cert = read_file(first->files.cert);
  const auto before = names_in(dir);

  disk_.fill();
  auto full = net::issue_local_certificate(dir, net::local_hosts(std::nullopt), Clock::now());
  disk_.free();
  ASSERT_FALSE(full.ok());
  EXPECT_EQ(full.error().to_string(), "cannot write " + first->files.key.string() + ": No space left on device");
  EXPECT_EQ(read_file(first->files.key), key);
  EXPECT_EQ(read_file(first->files.cert), cert);
  EXPECT_EQ(names_in(dir), before);
  EXPECT_TRUE(net::load_server_config(first->files.cert, first->files.key).ok());
}

OMBRIX_FULL_DISK_SUITE(TlsFullDisk);

}  // namespace

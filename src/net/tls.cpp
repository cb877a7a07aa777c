/*
 * Decides at start-up whether the server speaks TLS and prepares what it needs for that. init
 * calls resolve, which settles on the operator's files, on a certificate issued from a local CA,
 * or on none, and returns notes to print. load_server_config then turns the two files into an
 * OpenSSL context, which init stores in ACTIVE for connections to read. Failures travel up as
 * Error values with the file or step added as context. ACTIVE takes the first value it is given,
 * so init has to run before anything relies on it.
 */
#include "net/tls.h"

#include <arpa/inet.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>

#include "common/ascii.h"
#include "common/console.h"
#include "common/env.h"
#include "common/file_io.h"
#include "common/random.h"
#include "common/unicode_space.h"
#include "common/utf8.h"

namespace net {

// Holds null before init has run and also when the server speaks plain HTTP, so a null config
// alone does not tell these two apart.
ActiveCell ACTIVE;

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using common::Status;
using Clock = std::chrono::system_clock;

// Takes over the caller's reference to the context, which the destructor gives back.
// load_server_config passes it with release(), so that it is not freed twice.
ServerConfig::ServerConfig(ssl_ctx_st* ctx) : ctx_(ctx) {}
ServerConfig::~ServerConfig() { SSL_CTX_free(ctx_); }

void ActiveCell::set(std::shared_ptr<const ServerConfig> config) {
  int expected = kUnset;
  // One caller wins the step from kUnset to kWriting; any later or concurrent call returns here
  // and its config is dropped without an error.
  if (!state_.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) return;
  config_ = std::move(config);
  // The release store publishes config_ and pairs with the acquire load in config(). Storing kSet
  // before the assignment would let a reader copy a half-written pointer.
  state_.store(kSet, std::memory_order_release);
}

std::shared_ptr<const ServerConfig> ActiveCell::config() const {
  // During kWriting the answer is still null. Once kSet is seen, config_ is not written again, so
  // it can be copied without a lock.
  if (state_.load(std::memory_order_acquire) != kSet) return nullptr;
  return config_;
}

namespace {

constexpr std::string_view kProtocolVar = "OMBRIX_PROTOCOL";
constexpr std::string_view kMisconfigured =
    "TLS misconfigured: set BOTH OMBRIX_TLS_CERT and OMBRIX_TLS_KEY (file paths), or neither.";
constexpr std::string_view kHttpNote =
    "  NOTE:      OMBRIX_PROTOCOL=http - the configured TLS certificate is not used.";
constexpr const char* kSelfSignedWarning[] = {
    "  WARNING:   the TLS certificate is self-signed. The Trace Viewer will NOT work:",
    "             browsers refuse to register its service worker when the certificate",
    "             is untrusted, even after you click through the warning. Reports open,",
    "             traces do not.",
    "             Fix: use a certificate your browser trusts (internal CA, or add this",
    "             one to the OS trust store). On this machine only, plain HTTP on",
    "             localhost / 127.0.0.1 is a secure context and works without any",
    "             certificate at all - drop the TLS flags.",
};
// Ten years of 365 days. The CA is kept between starts so that clients need to trust it once,
// while the server certificate is issued anew each time local TLS is resolved.
constexpr int kCaDays = 3650;
constexpr int kServerDays = 397;
// A kept CA that ends sooner than a fresh server certificate would is worth a warning.
constexpr int kCaWarnDays = 397;

// ---- small helpers -------------------------------------------------------------------

template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using CtxPtr = std::unique_ptr<SSL_CTX, Deleter<SSL_CTX, SSL_CTX_free>>;

// The OpenSSL error queue as one text (and emptied), for the cause below a context.
Error ssl_error(std::string_view fallback) {
  std::string text;
  // Empties the thread's queue, oldest entry first, so nothing is left that a later failure could
  // report as its own cause. The fallback is used when OpenSSL recorded nothing.
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!text.empty()) text += "; ";
    text += buf;
  }
  return Error(text.empty() ? std::string(fallback) : text);
}

Result<std::string> read_text(const fs::path& path) {
  auto bytes = common::read_file(path);
  if (!bytes.ok()) return Error(path.string() + ": " + bytes.error().to_string());
  return bytes;
}

// Lets issue_local_certificate join two PEM texts with exactly one line break between them,
// whatever line ends the kept CA file has.
std::string trim_end(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return std::string(s);
}

Clock::time_point from_asn1(const ASN1_TIME* t) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return Clock::time_point{};
  // timegm reads the fields as UTC, which is what certificate times are in; mktime would shift
  // them by the local zone. A time that cannot be read gives the clock's epoch instead.
  return Clock::from_time_t(timegm(&tm));
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf) == 0) {
    // gethostname may leave a cut-off name without a terminating zero, so strnlen bounds the read.
    // A name that is not valid UTF-8 is passed over because make_ca writes it into a UTF8String.
    std::string name(buf, strnlen(buf, sizeof buf));
    if (!name.empty() && common::is_valid(name)) return name;
  }
  if (auto c = common::plain_var("COMPUTERNAME")) return *c;
  return "unknown host";
}

// A pass-phrase callback that has none to give.
int no_pass_phrase(char*, int, int, void*) { return -1; }

PkeyPtr new_p256_key() { return PkeyPtr(EVP_EC_gen("P-256")); }

// Uses 16 random bytes, because certificates are issued again and again under the same CA name and
// a repeated pair of issuer and serial confuses clients.
bool set_random_serial(X509* x) {
  unsigned char bytes[16];
  common::random_source::fill(bytes);
  // A set top bit would read as negative in DER, and a zero first byte would shorten the number. A
  // first byte of 0x80 becomes 0x01, and 0xFE becomes 0x7F.
  bytes[0] &= 0x7F;  // positive
  bytes[0] |= 0x01;  // and never shorter than it looks
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  if (bn == nullptr) return false;
  // Writes into the serial the certificate already owns, so there is nothing to attach or free
  // apart from `bn`.
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  return serial != nullptr;
}

// Builds an extension from OpenSSL's text form. "hash" reads the public key of `cert` and
// "keyid:always" reads the key identifier of `issuer`, so both have to be in place before the
// call. For the self-signed CA the two are the same certificate.
bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext == nullptr) return false;
  // Position -1 appends. The certificate takes a copy, so `ext` is freed whether or not the call
  // succeeded.
  int ok = X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  return ok == 1;
}

bool add_utf8_entry(X509_NAME* name, int nid, std::string_view text) {
  return X509_NAME_add_entry_by_NID(name, nid, V_ASN1_UTF8STRING, reinterpret_cast<const unsigned char*>(text.data()),
                                    static_cast<int>(text.size()), -1, 0) == 1;
}

bool set_validity(X509* x, Clock::time_point from, Clock::time_point to) {
  return ASN1_TIME_set(X509_getm_notBefore(x), Clock::to_time_t(from)) != nullptr &&
         ASN1_TIME_set(X509_getm_notAfter(x), Clock::to_time_t(to)) != nullptr;
}

Result<std::string> pem_of_cert(X509* x) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), x) != 1) return ssl_error("PEM encoding failed");
  char* data = nullptr;
  // `data` points into the BIO's own buffer and has no terminating zero, so the text is copied by
  // length before the BIO is freed.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<std::string> pem_of_key(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  // Without a cipher the key is written unencrypted, as a "PRIVATE KEY" section that parse_der_key
  // can read back. What guards it on disk is the 0600 mode set in install_pair.
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return ssl_error("PEM encoding failed");
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

Result<X509Ptr> make_ca(EVP_PKEY* key, Clock::time_point now) {
  X509Ptr x(X509_new());
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions. The chain
  // of && stops at the first step that fails.
  bool ok = x && X509_set_version(x.get(), 2) == 1 && set_random_serial(x.get()) &&
            set_validity(x.get(), now, now + std::chrono::hours(24 * kCaDays));
  X509_NAME* name = X509_get_subject_name(x.get());
  // The host name in the subject lets an operator tell the CAs of several machines apart in one
  // trust store. The same name is set as issuer, which makes the certificate self-issued. The
  // public key goes in before the "hash" extension that needs it, and signing comes last because
  // it covers everything else.
  ok = ok && add_utf8_entry(name, NID_commonName, "ombrix local CA (" + host_name() + ")") &&
       add_utf8_entry(name, NID_organizationName, "ombrix") && X509_set_issuer_name(x.get(), name) == 1 &&
       X509_set_pubkey(x.get(), key) == 1 &&
       // Path length 0: this CA signs server certificates only, never another CA.
       add_ext(x.get(), x.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
       add_ext(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
       add_ext(x.get(), x.get(), NID_subject_key_identifier, "hash") && X509_sign(x.get(), key, EVP_sha256()) > 0;
  if (!ok) return ssl_error("signing failed").with_context("cannot issue the local CA");
  return x;
}

// Adds the subject alternative names; a name that reads as an IPv4 or IPv6 address becomes
// an address entry, any other a DNS entry (which must be ASCII).
Status add_alt_names(X509* x, const std::vector<std::string>& names) {
  GENERAL_NAMES* gens = sk_GENERAL_NAME_new_null();
  if (gens == nullptr) return ssl_error("out of memory");
  // Frees the list together with the names already pushed. A name still being built is not in it
  // yet, so each error path below frees that one first.
  auto fail = [&](Error e) {
    GENERAL_NAMES_free(gens);
    return e;
  };
  for (const std::string& n : names) {
    unsigned char addr[16];
    GENERAL_NAME* g = GENERAL_NAME_new();
    if (g == nullptr) return fail(ssl_error("out of memory"));
    int len = 0;
    if (::inet_pton(AF_INET, n.c_str(), addr) == 1)
      len = 4;
    else if (::inet_pton(AF_INET6, n.c_str(), addr) == 1)
      len = 16;
    if (len > 0) {
      ASN1_OCTET_STRING* o = ASN1_OCTET_STRING_new();
      if (o == nullptr || ASN1_OCTET_STRING_set(o, addr, len) != 1) {
        ASN1_OCTET_STRING_free(o);
        GENERAL_NAME_free(g);
        return fail(ssl_error("out of memory"));
      }
      // Ownership moves from `o` to `g` here, and from `g` to the list at the push, so the one
      // free at the end covers them all.
      GENERAL_NAME_set0_value(g, GEN_IPADD, o);
    } else {
      // An IA5String holds ASCII, so an internationalised host name has to be given in its ASCII
      // ("xn--") form.
      for (unsigned char c : n) {
        if (c >= 0x80) {
          GENERAL_NAME_free(g);
          return fail(Error("\"" + n + "\" is not a usable host name"));
        }
      }
      ASN1_IA5STRING* s = ASN1_IA5STRING_new();
      if (s == nullptr || ASN1_STRING_set(s, n.data(), static_cast<int>(n.size())) != 1) {
        ASN1_IA5STRING_free(s);
        GENERAL_NAME_free(g);
        return fail(ssl_error("out of memory"));
      }
      GENERAL_NAME_set0_value(g, GEN_DNS, s);
    }
    sk_GENERAL_NAME_push(gens, g);
  }
  // Encodes the list into a new extension of its own, so `gens` is freed on success and failure
  // alike. ADD_DEFAULT fails if the certificate already has such an extension.
  int ok = X509_add1_ext_i2d(x, NID_subject_alt_name, gens, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(gens);
  if (ok != 1)
    return ssl_error("cannot add the subject alternative names").with_context("cannot issue the certificate");
  return common::ok_status();
}

// Writes a private key (0600) and its certificate so that the two only ever appear
// together: each goes to a temporary file first, and only when both are complete are they
// renamed into place, the key first. On failure neither new file is left (a key renamed
// before its certificate could follow is removed again), so the next start finds no
// half pair.
Status install_pair(const fs::path& key_path, std::string_view key_pem, const fs::path& cert_path,
                    std::string_view cert_pem) {
  const auto cannot_write = [](const fs::path& path, Error e) {
    return std::move(e).with_context("cannot write " + path.string());
  };
  common::WriteOptions private_file;
  // The mode belongs to the temporary file, so the key already has it when it is renamed into
  // place. The certificate is public and keeps the default options.
  private_file.mode = 0600;
  auto key_tmp = common::write_temporary(key_path, key_pem, private_file);
  if (!key_tmp.ok()) return cannot_write(key_path, std::move(key_tmp).error());
  auto cert_tmp = common::write_temporary(cert_path, cert_pem, common::WriteOptions{});
  if (!cert_tmp.ok()) {
    (void)::unlink(key_tmp->c_str());
    return cannot_write(cert_path, std::move(cert_tmp).error());
  }
  if (Status s = common::rename_into_place(*key_tmp, key_path); !s.ok()) {
    (void)::unlink(cert_tmp->c_str());
    return cannot_write(key_path, std::move(s).error());
  }
  // The new key is in place by now. Removing it when this rename fails leaves the CA incomplete,
  // which issue_local_certificate answers by creating a new pair rather than using a key with a
  // foreign certificate.
  if (Status s = common::rename_into_place(*cert_tmp, cert_path); !s.ok()) {
    (void)::unlink(key_path.c_str());
    return cannot_write(cert_path, std::move(s).error());
  }
  return common::ok_status();
}

// Tightens a kept CA key back to 0600 when its mode was widened, as every start does for
// the server key it rewrites. Best effort: the key is used either way.
void tighten_kept_key(const fs::path& path) {
  struct stat st {};
  // 077 covers the group and other bits: 0644 leaves 044 and is set to 0600, while 0400 leaves 0
  // and stays as it is.
  if (::stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) (void)::chmod(path.c_str(), 0600);
}

// ---- PEM sections of operator files -------------------------------------------------

struct PemSection {
  // The label from the BEGIN line, such as "CERTIFICATE"; it decides how `der` is decoded.
  std::string name;
  // Decoded binary data, which may contain zero bytes, so its size counts and not a terminator.
  std::string der;
};

// Every PEM section of the text, in order. A malformed section: an error.
Result<std::vector<PemSection>> pem_sections(std::string_view text) {
  // The BIO reads straight from `text` without a copy, so the text has to outlive it.
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return ssl_error("out of memory");
  std::vector<PemSection> out;
  // The end of input is recognised by the error it leaves in the queue, so older entries are
  // cleared before the loop.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      // Running out of sections is reported as "no start line", which is the normal end here. A
      // text without any section therefore gives an empty list and no error, and the callers
      // decide what that means.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return out;
      }
      return ssl_error("malformed PEM section");
    }
    // The section's header lines are not kept, so an old-style key encrypted with a pass phrase is
    // passed on undecoded and not decrypted here.
    out.push_back({name, std::string(reinterpret_cast<char*>(data), static_cast<std::size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
}

X509Ptr parse_der_cert(const std::string& der) {
  // d2i functions move the pointer they are given, so they get this local one. A failed parse
  // gives a null X509Ptr.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

PkeyPtr parse_der_key(const PemSection& s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.der.data());
  const long n = static_cast<long>(s.der.size());
  // PKCS#8 names its own algorithm; the two older formats do not, so the label has to choose
  // between RSA and EC. The key made from `info` is independent of it, so `info` is freed at once.
  if (s.name == "PRIVATE KEY") {
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, n);
    if (info == nullptr) return nullptr;
    PkeyPtr key(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    return key;
  }
  if (s.name == "RSA PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, n));
  if (s.name == "EC PRIVATE KEY") return PkeyPtr(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, n));
  return nullptr;
}

// Must list the same labels as parse_der_key: one accepted here but unknown there would be
// reported as a malformed key. "ENCRYPTED PRIVATE KEY" is in neither, so such a file ends as "no
// private key found".
bool is_key_section(const PemSection& s) {
  return s.name == "PRIVATE KEY" || s.name == "RSA PRIVATE KEY" || s.name == "EC PRIVATE KEY";
}

bool der_name_equal(const X509_NAME* a, const X509_NAME* b) {
  unsigned char* da = nullptr;
  unsigned char* db = nullptr;
  int na = i2d_X509_NAME(a, &da);
  int nb = i2d_X509_NAME(b, &db);
  // Compares the DER bytes, so names that differ in string type or letter case count as different.
  // The test na > 0 keeps memcmp away from a name that could not be encoded.
  bool same = na > 0 && na == nb && std::memcmp(da, db, static_cast<std::size_t>(na)) == 0;
  OPENSSL_free(da);
  OPENSSL_free(db);
  return same;
}

// The eight warning lines when the file's first certificate names itself as its issuer.
void warn_if_self_signed(const fs::path& cert_path) {
  auto text = read_text(cert_path);
  // Stays quiet on errors because init calls load_server_config on the same file right afterwards,
  // and that reports them.
  if (!text.ok()) return;
  auto sections = pem_sections(*text);
  if (!sections.ok()) return;
  for (const PemSection& s : *sections) {
    if (s.name != "CERTIFICATE") continue;
    X509Ptr x = parse_der_cert(s.der);
    if (x && der_name_equal(X509_get_subject_name(x.get()), X509_get_issuer_name(x.get()))) {
      for (const char* line : kSelfSignedWarning) common::out_line(line);
    }
    // Later certificates are issuers, and a root CA among them is self-signed by nature, so the
    // first one alone is judged. A locally issued chain starts with a certificate whose issuer is
    // the CA, so it brings no warning.
    return;
  }
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  // ALPN lists put a length byte before each name: 8, then "http/1.1". The array is static because
  // `chosen` may point into it after the callback has returned. A client offering "h2" and
  // "http/1.1" gets "http/1.1"; one that sends no ALPN at all does not reach this callback.
  static const unsigned char kOffered[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kOffered, sizeof kOffered, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = chosen;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;  // the client offers only protocols we do not speak
}

std::string date_text(Clock::time_point t) {
  std::time_t tt = Clock::to_time_t(t);
  std::tm tm{};
  // UTC, like the times in the certificate, so the printed day does not depend on the machine's
  // time zone.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// ---- public -------------------------------------------------------------------------

fs::path local_tls_dir(const fs::path& state_root) { return state_root / ".ombrix" / "tls"; }

Status write_private(const fs::path& path, std::string_view bytes) {
  common::WriteOptions options;
  options.mode = 0600;
  options.atomic = true;
  Status w = common::write_file(path, bytes, options);
  if (!w.ok()) return std::move(w).error().with_context("cannot write " + path.string());
  return w;
}

std::vector<std::string> local_hosts(std::optional<std::string_view> extra_hosts) {
  std::vector<std::string> hosts = {"localhost", "127.0.0.1", "::1"};
  if (!extra_hosts) return hosts;
  std::string_view text = *extra_hosts;
  std::size_t start = 0, pos = 0;
  auto flush = [&](std::size_t end) {
    std::string_view piece = common::unicode::trim(text.substr(start, end - start));
    // The comma and the space in "a, b" each end a piece, so empty pieces are normal and skipped.
    if (!piece.empty() && std::find(hosts.begin(), hosts.end(), piece) == hosts.end()) hosts.emplace_back(piece);
  };
  while (pos < text.size()) {
    // next_code_point moves `pos` past the character, so its start is kept: the piece ends before
    // the separator and the next one begins behind it, even if the separator takes several bytes.
    std::size_t at = pos;
    char32_t cp = common::next_code_point(text, pos);
    if (cp == U',' || common::unicode::is_white_space(cp)) {
      flush(at);
      start = pos;
    }
  }
  // The last piece has no separator after it and would be lost without this call.
  flush(text.size());
  return hosts;
}

Result<LocalCertificate> issue_local_certificate(const fs::path& tls_dir, const std::vector<std::string>& hosts,
                                                 Clock::time_point now) {
  std::error_code ec;
  fs::create_directories(tls_dir, ec);
  if (ec) return Error(ec.message()).with_context("cannot create " + tls_dir.string());

  const fs::path ca_cert_path = tls_dir / "ca-cert.pem";
  const fs::path ca_key_path = tls_dir / "ca-key.pem";
  LocalCertificate out;
  // Both files have to exist. If one is gone the other is replaced too, and every client then has
  // to trust the new CA. Passing `ec` makes a failed lookup count as missing instead of throwing.
  out.ca_created = !(fs::exists(ca_cert_path, ec) && fs::exists(ca_key_path, ec));
  if (out.ca_created) {
    PkeyPtr ca_key = new_p256_key();
    if (!ca_key) return ssl_error("key generation failed").with_context("cannot generate the local CA key");
    auto ca = make_ca(ca_key.get(), now);
    if (!ca.ok()) return std::move(ca).error();
    auto key_pem = pem_of_key(ca_key.get());
    if (!key_pem.ok()) return std::move(key_pem).error().with_context("cannot issue the local CA");
    auto cert_pem = pem_of_cert(ca->get());
    if (!cert_pem.ok()) return std::move(cert_pem).error().with_context("cannot issue the local CA");
    if (Status s = install_pair(ca_key_path, *key_pem, ca_cert_path, *cert_pem); !s.ok()) return std::move(s).error();
  } else {
    tighten_kept_key(ca_key_path);
  }

  // Read back from disk even when just written, so that a new and a kept CA pass the same checks
  // below.
  auto ca_cert_text = read_text(ca_cert_path);
  if (!ca_cert_text.ok()) return std::move(ca_cert_text).error().with_context("cannot read " + ca_cert_path.string());
  auto ca_key_text = read_text(ca_key_path);
  if (!ca_key_text.ok()) return std::move(ca_key_text).error().with_context("cannot read " + ca_key_path.string());

  BioPtr key_bio(BIO_new_mem_buf(ca_key_text->data(), static_cast<int>(ca_key_text->size())));
  // An encrypted key is refused, never asked for: without a callback the library would
  // prompt for a pass phrase on the terminal and start-up would wait for it.
  PkeyPtr ca_key(key_bio ? PEM_read_bio_PrivateKey(key_bio.get(), nullptr, no_pass_phrase, nullptr) : nullptr);
  if (!ca_key)
    return ssl_error("no private key").with_context("the local CA key at " + ca_key_path.string() + " cannot be used");
  BioPtr cert_bio(BIO_new_mem_buf(ca_cert_text->data(), static_cast<int>(ca_cert_text->size())));
  X509Ptr ca(cert_bio ? PEM_read_bio_X509(cert_bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!ca)
    return ssl_error("no certificate")
        .with_context("the local CA certificate at " + ca_cert_path.string() + " cannot be read");
  // A key that does not belong to the certificate would sign certificates no client can
  // verify against the CA the operator trusts.
  if (X509_check_private_key(ca.get(), ca_key.get()) != 1) {
    return ssl_error("the key does not match ca-cert.pem")
        .with_context("the local CA key at " + ca_key_path.string() + " cannot be used");
  }
  out.ca_not_after = from_asn1(X509_get0_notAfter(ca.get()));

  PkeyPtr key = new_p256_key();
  if (!key) return ssl_error("key generation failed").with_context("cannot generate the certificate key");

  // Starts with the name used as the subject below, so it is covered even if `hosts` leaves it
  // out. Blank and repeated names are dropped.
  std::vector<std::string> names = {"localhost"};
  for (const std::string& h : hosts) {
    std::string t(common::unicode::trim(h));
    if (!t.empty() && std::find(names.begin(), names.end(), t) == names.end()) names.push_back(t);
  }

  // Never outlive the CA: a certificate valid past its issuer's end fails anyway.
  out.not_after = std::min(now + std::chrono::hours(24 * kServerDays), out.ca_not_after);
  X509Ptr x(X509_new());
  // The issuer is copied from the CA's subject, because clients link the two by that name.
  // "keyid:always" makes the build fail for a CA certificate without a subject key identifier. The
  // digitalSignature usage is enough for an EC key, which signs the handshake and does not
  // encrypt.
  bool ok = x && X509_set_version(x.get(), 2) == 1 && set_random_serial(x.get()) &&
            set_validity(x.get(), now, out.not_after) &&
            add_utf8_entry(X509_get_subject_name(x.get()), NID_commonName, "localhost") &&
            X509_set_issuer_name(x.get(), X509_get_subject_name(ca.get())) == 1 &&
            X509_set_pubkey(x.get(), key.get()) == 1 &&
            add_ext(x.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
            add_ext(x.get(), ca.get(), NID_key_usage, "critical,digitalSignature") &&
            add_ext(x.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
            add_ext(x.get(), ca.get(), NID_subject_key_identifier, "hash") &&
            add_ext(x.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  if (!ok) return ssl_error("building failed").with_context("cannot issue the certificate");
  if (Status s = add_alt_names(x.get(), names); !s.ok()) return std::move(s).error();
  // Comes after the alternative names because the signature covers the whole certificate body;
  // anything added later would make it invalid.
  if (X509_sign(x.get(), ca_key.get(), EVP_sha256()) <= 0)
    return ssl_error("signing failed").with_context("cannot issue the certificate");

  auto key_pem = pem_of_key(key.get());
  if (!key_pem.ok()) return std::move(key_pem).error().with_context("cannot issue the certificate");
  auto cert_pem = pem_of_cert(x.get());
  if (!cert_pem.ok()) return std::move(cert_pem).error().with_context("cannot issue the certificate");

  out.files.cert = tls_dir / "cert.pem";
  out.files.key = tls_dir / "key.pem";
  // The server's own certificate goes first: load_server_config presents the first one as its own
  // and sends the rest as the chain.
  const std::string chain = trim_end(*cert_pem) + "\n" + trim_end(*ca_cert_text) + "\n";
  if (Status s = install_pair(out.files.key, *key_pem, out.files.cert, chain); !s.ok()) return std::move(s).error();
  return out;
}

// Without OMBRIX_PROTOCOL, two paths mean TLS with those files and none means plain HTTP. "https"
// without paths issues a local certificate, and "http" turns TLS off whatever else is set. The
// result has `files` set when TLS is to be used.
Result<Resolved> resolve(const fs::path& state_root, std::optional<std::string> cert_path,
                         std::optional<std::string> key_path) {
  enum class Protocol { kAuto, kHttp, kHttps };
  Protocol protocol = Protocol::kAuto;
  if (auto raw = common::var(kProtocolVar)) {
    std::string_view trimmed = common::unicode::trim(*raw);
    // A blank value counts as unset, and case does not matter: " HTTPS " is read as "https".
    if (!trimmed.empty()) {
      const std::string lower = common::to_lower(trimmed);
      if (lower == "http")
        protocol = Protocol::kHttp;
      else if (lower == "https")
        protocol = Protocol::kHttps;
      else
        return Error("OMBRIX_PROTOCOL must be \"https\" or \"http\" (got \"" + *raw + "\")");
    }
  }
  auto configured = [](std::optional<std::string> given, std::string_view var) -> std::optional<std::string> {
    // An argument wins over the variable and is taken as it stands. The variable is trimmed, and a
    // blank one counts as unset.
    if (given) return given;
    if (auto v = common::var(var)) {
      std::string_view t = common::unicode::trim(*v);
      if (!t.empty()) return std::string(t);
    }
    return std::nullopt;
  };
  std::optional<std::string> cert = configured(std::move(cert_path), "OMBRIX_TLS_CERT");
  std::optional<std::string> key = configured(std::move(key_path), "OMBRIX_TLS_KEY");

  Resolved out;
  // Checked before the pair, so under "http" a lone certificate or key gives a note and not an
  // error.
  if (protocol == Protocol::kHttp) {
    if (cert || key) out.notes.emplace_back(kHttpNote);
    return out;
  }
  if (cert && key) {
    out.files = Files{*cert, *key};
    return out;
  }
  // At this point exactly one of the two is set, which is an error under "https" as well as by
  // default.
  if (cert || key) return Error(std::string(kMisconfigured));
  if (protocol == Protocol::kAuto) return out;

  const fs::path dir = local_tls_dir(state_root);
  const std::vector<std::string> hosts = local_hosts(common::plain_var("OMBRIX_TLS_HOSTS"));
  // One reading of the clock serves both the issuing and the expiry check below, so the two cannot
  // disagree about whether the CA has ended.
  const Clock::time_point now = Clock::now();
  auto issued = issue_local_certificate(dir, hosts, now);
  if (!issued.ok()) return std::move(issued).error();

  std::string joined;
  for (const std::string& h : hosts) joined += (joined.empty() ? "" : ", ") + h;
  out.notes.push_back("  TLS:       certificate for " + joined + ", from the local CA " +
                      (issued->ca_created ? "created" : "kept") + " in " + dir.string());
  out.notes.push_back("             Browsers warn, and the Trace Viewer stays empty, until " +
                      (dir / "ca-cert.pem").string());
  out.notes.emplace_back("             is trusted on each machine whose browser opens this server (Firefox keeps");
  out.notes.emplace_back(
      "             its own store). Reached by another name or address? Add it to OMBRIX_TLS_HOSTS.");
  // A CA created just now has 3650 days left, so just a kept one is checked. With 200 days left
  // the text says "expires on"; with an end at or before `now` it says "expired on".
  if (!issued->ca_created && issued->ca_not_after - now < std::chrono::hours(24 * kCaWarnDays)) {
    const bool expired = issued->ca_not_after <= now;
    out.notes.push_back(std::string("  WARNING:   the local CA ") + (expired ? "expired on " : "expires on ") +
                        date_text(issued->ca_not_after) + "; certificates it issues end with it.");
    out.notes.push_back("             Remove ca-cert.pem and ca-key.pem from " + dir.string() +
                        " to create a new CA at the next start,");
    out.notes.emplace_back("             then trust the new ca-cert.pem in place of the old one.");
  }
  out.files = issued->files;
  return out;
}

Result<std::shared_ptr<const ServerConfig>> load_server_config(const fs::path& cert_path, const fs::path& key_path) {
  const std::string cert_shown = cert_path.string();
  const std::string key_shown = key_path.string();
  std::vector<X509Ptr> chain;
  {
    auto text = read_text(cert_path);
    if (!text.ok()) {
      return Error("TLS certificate not readable at '" + cert_shown + "': " + text.error().to_string());
    }
    auto sections = pem_sections(*text);
    if (!sections.ok()) {
      return Error("TLS certificate not readable at '" + cert_shown + "': " + sections.error().to_string());
    }
    for (const PemSection& s : *sections) {
      // Other sections are skipped, so one PEM file holding both certificate and key can be given
      // for both paths.
      if (s.name != "CERTIFICATE") continue;
      X509Ptr x = parse_der_cert(s.der);
      if (!x) {
        return Error("TLS certificate not readable at '" + cert_shown +
                     "': " + ssl_error("malformed certificate").to_string());
      }
      chain.push_back(std::move(x));
    }
    // pem_sections reports no error for a text without sections, so an empty or unrelated file is
    // caught here. The code below relies on chain.front() existing.
    if (chain.empty()) return Error("TLS certificate at '" + cert_shown + "' holds no certificate");
  }
  PkeyPtr key;
  {
    auto text = read_text(key_path);
    if (!text.ok()) return Error("TLS key not readable at '" + key_shown + "': " + text.error().to_string());
    auto sections = pem_sections(*text);
    if (!sections.ok()) {
      return Error("TLS key not readable at '" + key_shown + "': " + sections.error().to_string());
    }
    for (const PemSection& s : *sections) {
      // The first key section decides: if it cannot be decoded the load fails, even if another
      // follows.
      if (!is_key_section(s)) continue;
      key = parse_der_key(s);
      if (!key) {
        return Error("TLS key not readable at '" + key_shown + "': " + ssl_error("malformed private key").to_string());
      }
      break;
    }
    if (!key) return Error("TLS key not readable at '" + key_shown + "': no private key found");
  }

  CtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return ssl_error("cannot create a TLS context");
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION);
  // Refuses renegotiation, which exists in TLS 1.2 but not in 1.3. The next call means that
  // clients are not asked for a certificate.
  SSL_CTX_set_options(ctx.get(), SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
  SSL_CTX_set_alpn_select_cb(ctx.get(), select_alpn, nullptr);
  // Drops leftovers of earlier calls, so that ssl_error below names the cause of this failure.
  ERR_clear_error();
  bool ok = SSL_CTX_use_certificate(ctx.get(), chain.front().get()) == 1;
  for (std::size_t i = 1; ok && i < chain.size(); ++i) {
    // add1 takes a reference of its own, as SSL_CTX_use_certificate does for the first one, so
    // `chain` can free its pointers on return.
    ok = SSL_CTX_add1_chain_cert(ctx.get(), chain[i].get()) == 1;
  }
  // The certificate has to be set before the key, because OpenSSL checks the key against the
  // certificate already in the context.
  ok = ok && SSL_CTX_use_PrivateKey(ctx.get(), key.get()) == 1 && SSL_CTX_check_private_key(ctx.get()) == 1;
  if (!ok) {
    return ssl_error("the key does not belong to the certificate")
        .with_context("TLS certificate '" + cert_shown + "' and key '" + key_shown + "' do not form a usable pair");
  }
  return std::make_shared<const ServerConfig>(ctx.release());
}

Status init(const fs::path& state_root, std::optional<std::string> cert_path, std::optional<std::string> key_path) {
  auto resolved = resolve(state_root, std::move(cert_path), std::move(key_path));
  if (!resolved.ok()) return std::move(resolved).error();
  // Printed before the files are loaded, so the operator sees where they came from even when
  // loading then fails.
  for (const std::string& line : resolved->notes) common::out_line(line);
  if (!resolved->files) {
    // Settles the cell on plain HTTP: a later set() has no effect, and config() goes on answering
    // null.
    ACTIVE.set(nullptr);
    return common::ok_status();
  }
  warn_if_self_signed(resolved->files->cert);
  auto config = load_server_config(resolved->files->cert, resolved->files->key);
  if (!config.ok()) return std::move(config).error();
  ACTIVE.set(std::move(*config));
  return common::ok_status();
}

}  // namespace net

// Compressed answers: the choice of a coding from Accept-Encoding, and the built executable
// serving the carried UI files and JSON answers to real clients (curl, and raw requests
// whose answer bytes are compared), with and without compression.
#include "net/content_coding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

#include "common/gzip.h"
#include "net/bundle.h"
#include "net/http_date.h"
#include "net/http_test_support.h"
#include "net/send_file.h"
#include "support/accounts.h"
#include "support/instance.h"

namespace {

using net::Coding;
using test_support::account;
using test_support::curl;
using test_support::Instance;
using test_support::ServerProcess;

std::string inflate_gzip(std::string_view packed) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return "(inflateInit2 failed)";
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
  z.avail_in = static_cast<uInt>(packed.size());
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "(not gzip)";
}

TEST(ContentCoding, PreferredCodingOfTheRequest) {
  struct Case {
    const char* accept;  // nullptr: no header
    bool gzip, brotli;
    Coding want;
  };
  const Case cases[] = {
      {nullptr, true, true, Coding::kIdentity},
      {"", true, true, Coding::kIdentity},
      {"gzip", true, true, Coding::kGzip},
      {"gzip, deflate, br", true, true, Coding::kBrotli},
      {"gzip, deflate, br", true, false, Coding::kGzip},
      {"br", true, false, Coding::kIdentity},
      {"GZIP", true, true, Coding::kGzip},
      {"x-gzip", true, true, Coding::kGzip},
      {"gzip;q=0", true, true, Coding::kIdentity},
      {"gzip; q=0.000, br;q=0", true, true, Coding::kIdentity},
      {"gzip;q=0.001", true, true, Coding::kGzip},
      {"br;q=0.5, gzip;q=0.8", true, true, Coding::kGzip},
      {"gzip;q=0.5, identity", true, true, Coding::kIdentity},
      {"*", true, true, Coding::kBrotli},
      {"*;q=0.3, br;q=0", true, true, Coding::kGzip},
      {"*;q=0", true, true, Coding::kIdentity},
      {"gzip;q=2", true, true, Coding::kIdentity},  // not a weight: the entry is ignored
      {"gzip;q=abc, br", true, true, Coding::kBrotli},
      {"gzip;level=1", true, true, Coding::kGzip},
      {"deflate, zstd", true, true, Coding::kIdentity},
  };
  for (const Case& c : cases) {
    net::Headers h;
    if (c.accept != nullptr) h.add("Accept-Encoding", c.accept);
    EXPECT_EQ(net::preferred_coding(h, c.gzip, c.brotli), c.want) << (c.accept ? c.accept : "(none)");
  }
}

TEST(ContentCoding, GzipRoundTrips) {
  const std::string text(100000, 'x');
  const auto packed = common::gzip(text, 6);
  ASSERT_TRUE(packed.has_value());
  EXPECT_LT(packed->size(), 1000u);
  EXPECT_EQ(inflate_gzip(*packed), text);
}

// The largest carried script: the one a browser waits for longest.
const net::BundleFile& largest_script() {
  const net::BundleFile* best = nullptr;
  for (const auto& f : net::BUNDLE.files()) {
    if (f.path.starts_with("assets/") && f.path.ends_with(".js") && (!best || f.bytes.size() > best->bytes.size())) {
      best = &f;
    }
  }
  return *best;
}

class CompressedServing : public testing::Test {
 protected:
  CompressedServing() {
    config::RunnerConfig cfg;
    cfg.users = {account("sam", "superAdmin")};
    // Enough accounts that the account list is a JSON answer of several kilobytes.
    for (int i = 0; i < 40; ++i) cfg.users.push_back(account("viewer-" + std::to_string(i), "viewer"));
    inst_.save(cfg);
    server_ =
        std::make_unique<ServerProcess>(inst_.path(), std::vector<std::string>{"--project-dir", inst_.path().string()});
  }
  std::string url(std::string_view path) const { return server_->url(std::string(path)); }
  // The raw answer to a GET of `path` with the extra header lines, on its own connection.
  std::string raw(std::string_view path, std::string_view extra = {}) const {
    const std::string request = "GET " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) +
                                "Connection: close\r\n\r\n";
    return test_support::raw_exchange(server_->port(), request);
  }

  Instance inst_;
  std::unique_ptr<ServerProcess> server_;
};

// The head without its Date line (the one part that changes from one answer to the next).
std::string head_without_date(const std::string& answer) {
  const std::string head = answer.substr(0, answer.find("\r\n\r\n") + 2);
  std::string out;
  for (std::size_t at = 0; at < head.size();) {
    const std::size_t end = head.find("\r\n", at) + 2;
    const std::string line = head.substr(at, end - at);
    if (!line.starts_with("date:")) out += line;
    at = end;
  }
  return out;
}

TEST_F(CompressedServing, CarriedFilesInEachForm) {
  ASSERT_NE(server_->port(), 0) << server_->startup();
  const auto& file = largest_script();
  ASSERT_FALSE(file.gzip.empty());
  const std::string path = "/static/" + std::string(file.path);
  const std::int64_t when = net::BUNDLE.modified_ms();
  const std::string plain_etag = net::file_etag(file.bytes.size(), when);

  // No Accept-Encoding: the file and the head it always had.
  const std::string plain = raw(path);
  EXPECT_EQ(test_support::answer_body(plain), file.bytes);
  EXPECT_EQ(head_without_date(plain),
            "HTTP/1.1 200 OK\r\nAccept-Ranges: bytes\r\nCache-Control: public, max-age=31536000, immutable\r\n"
            "Last-Modified: " +
                net::http_date(when) + "\r\nETag: " + plain_etag +
                "\r\nContent-Type: application/javascript; charset=utf-8\r\ncontent-length: " +
                std::to_string(file.bytes.size()) + "\r\nconnection: close\r\n");

  // gzip: the carried gzip form, which unpacks to the file.
  const std::string packed = raw(path, "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(test_support::answer_body(packed), file.gzip);
  EXPECT_EQ(inflate_gzip(file.gzip), file.bytes);
  const std::string gzip_etag = net::file_etag(file.gzip.size(), when, Coding::kGzip);
  EXPECT_NE(packed.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head_without_date(packed);
  EXPECT_NE(packed.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  EXPECT_NE(packed.find("\r\nETag: " + gzip_etag + "\r\n"), std::string::npos);

  // A browser's header, decoded by curl: the best carried form, the file's bytes.
  auto browser = curl({"--compressed", url(path)});
  EXPECT_EQ(browser.status, 200);
  EXPECT_EQ(browser.body, file.bytes);
  EXPECT_EQ(browser.headers["content-encoding"], file.brotli.empty() ? "gzip" : "br");
  EXPECT_EQ(browser.headers["vary"], "Accept-Encoding");

  // Weight zero for every coding: the file itself, marked as varying.
  const std::string refused = raw(path, "Accept-Encoding: gzip;q=0, br;q=0\r\n");
  EXPECT_EQ(test_support::answer_body(refused), file.bytes);
  EXPECT_EQ(refused.find("Content-Encoding"), std::string::npos);
  EXPECT_NE(refused.find("\r\nETag: " + plain_etag + "\r\n"), std::string::npos);
  EXPECT_NE(refused.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);

  // Validators belong to one form: the gzip tag is fresh for gzip only.
  EXPECT_EQ(test_support::answer_status(raw(path, "Accept-Encoding: gzip\r\nIf-None-Match: " + gzip_etag + "\r\n")),
            304);
  EXPECT_EQ(test_support::answer_status(raw(path, "If-None-Match: " + gzip_etag + "\r\n")), 200);
  EXPECT_EQ(test_support::answer_status(raw(path, "If-None-Match: " + plain_etag + "\r\n")), 304);
}

TEST_F(CompressedServing, JsonAnswersAboveASmallSize) {
  ASSERT_NE(server_->port(), 0) << server_->startup();
  const std::string cookie = inst_.cookie("sam") + "\r\n";
  const std::string plain = raw("/api/admin/users", cookie);
  ASSERT_EQ(test_support::answer_status(plain), 200) << plain;
  const std::string body = test_support::answer_body(plain);
  ASSERT_GE(body.size(), net::kCompressJsonFrom);
  EXPECT_EQ(plain.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(plain.find("Vary"), std::string::npos);

  const std::string packed = raw("/api/admin/users", cookie + "Accept-Encoding: gzip, br\r\n");
  EXPECT_NE(packed.find("\r\nContent-Encoding: gzip\r\n"), std::string::npos) << head_without_date(packed);
  EXPECT_NE(packed.find("\r\nVary: Accept-Encoding\r\n"), std::string::npos);
  EXPECT_EQ(inflate_gzip(test_support::answer_body(packed)), body);
  EXPECT_LT(test_support::answer_body(packed).size(), body.size() / 2);
  // Apart from the coding and its two headers, the heads are the same.
  std::string head = head_without_date(packed);
  for (const std::string line : {"Content-Encoding: gzip\r\n", "Vary: Accept-Encoding\r\n"})
    head.erase(head.find(line), line.size());
  head.replace(head.find("content-length: "), std::string::npos, "");
  std::string plain_head = head_without_date(plain);
  plain_head.replace(plain_head.find("content-length: "), std::string::npos, "");
  EXPECT_EQ(head, plain_head);

  // q=0 and small answers stay as they are.
  const std::string unwanted = raw("/api/admin/users", cookie + "Accept-Encoding: gzip;q=0\r\n");
  EXPECT_EQ(test_support::answer_body(unwanted), body);
  const std::string small = raw("/api/auth/me", cookie + "Accept-Encoding: gzip\r\n");
  EXPECT_EQ(test_support::answer_status(small), 200);
  EXPECT_EQ(small.find("Content-Encoding"), std::string::npos);

  auto decoded = curl({"--compressed", "-H", inst_.cookie("sam"), url("/api/admin/users")});
  EXPECT_EQ(decoded.headers["content-encoding"], "gzip");
  EXPECT_EQ(decoded.body, body);
}

}  // namespace

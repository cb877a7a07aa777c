/*
 * Tests the UI files carried inside the program, from the bundle and its manifest up to the
 * answers built from them. The manifest yields an entry with one script and its style sheets, and
 * the shell page is rendered from that entry. The same entry paths, minus their "/static/" prefix,
 * are the keys that find files in the bundle. The later tests request those files and check
 * status, headers, bytes and the place of the bytes in the carried image.
 */
#include "net/static_assets.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "net/bundle.h"
#include "net/send_file.h"

namespace {

using net::AssetEntry;

TEST(CarriedBundle, HoldsTheUiBuildSortedByPath) {
  auto files = net::BUNDLE.files();
  ASSERT_FALSE(files.empty());
  // Strictly less also rules out two files with the same path.
  for (std::size_t i = 1; i < files.size(); ++i) EXPECT_LT(files[i - 1].path, files[i].path);
  EXPECT_NE(net::BUNDLE.find(".vite/manifest.json"), nullptr);
  EXPECT_NE(net::BUNDLE.find("index.html"), nullptr);
  EXPECT_NE(net::BUNDLE.find("favicon.svg"), nullptr);
  // Only full file paths match: "assets" is a directory in the paths of other files, not an entry
  // of its own.
  EXPECT_EQ(net::BUNDLE.find("assets"), nullptr);
  EXPECT_EQ(net::BUNDLE.find("missing.js"), nullptr);
  // The entry script and every style sheet the manifest names are carried.
  const AssetEntry& e = net::entry();
  ASSERT_TRUE(e.script_path.starts_with("/static/assets/index-")) << e.script_path;
  // Dropping the 8 characters of "/static/" turns the public path into the bundle's path, such as
  // "assets/index-r4A1giv-.js".
  EXPECT_NE(net::BUNDLE.find(e.script_path.substr(8)), nullptr);
  ASSERT_EQ(e.style_paths.size(), 1u);
  EXPECT_NE(net::BUNDLE.find(e.style_paths[0].substr(8)), nullptr);
}

TEST(ManifestEntry, FirstEntryInKeyOrder) {
  struct Case {
    std::optional<std::string_view> manifest;
    std::string script;
    std::vector<std::string> styles;
  };
  // Only the boolean true marks an entry, so the string "true" is passed over and "b" is chosen.
  // In the css list the number 5 is skipped and the strings around it keep their order; a css
  // value that is no list gives no styles. A file that is not a string, a manifest without an
  // entry, one that is absent and one that does not parse, including through invalid UTF-8, all
  // end as the bare "/static/" with no styles.
  const Case cases[] = {
      {R"({"index.html":{"file":"assets/index-r4A1giv-.js","isEntry":true,"css":["assets/index-BnLpZda1.css"]}})",
       "/static/assets/index-r4A1giv-.js",
       {"/static/assets/index-BnLpZda1.css"}},
      // Keys in byte order: "a" before "b", whatever the file order.
      {R"({"b":{"file":"b.js","isEntry":true},"a":{"file":"a.js","isEntry":true,"css":["x.css",5,"y.css"]}})",
       "/static/a.js",
       {"/static/x.css", "/static/y.css"}},
      {R"({"a":{"file":"a.js","isEntry":"true"},"b":{"file":"b.js","isEntry":true,"css":"no"}})", "/static/b.js", {}},
      {R"({"a":{"file":7,"isEntry":true}})", "/static/", {}},
      {R"({"a":{"file":"a.js"}})", "/static/", {}},
      {R"([1,2])", "/static/", {}},
      {"{not json", "/static/", {}},
      {"{\"a\":{\"file\":\"\xff\",\"isEntry\":true}}", "/static/", {}},
      {std::nullopt, "/static/", {}},
  };
  for (const Case& c : cases) {
    AssetEntry e = net::entry_from_manifest(c.manifest);
    EXPECT_EQ(e.script_path, c.script) << c.manifest.value_or("(none)");
    EXPECT_EQ(e.style_paths, c.styles) << c.manifest.value_or("(none)");
  }
}

TEST(Shell, FourteenLinesWithEntryScriptAndStyles) {
  AssetEntry e{"/static/assets/index-r4A1giv-.js", {"/static/assets/index-BnLpZda1.css"}};
  EXPECT_EQ(net::render_shell(e),
            "<!doctype html>\n"
            "<html lang=\"en\">\n"
            "<head>\n"
            "  <meta charset=\"UTF-8\" />\n"
            "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\" />\n"
            "  <link rel=\"icon\" type=\"image/svg+xml\" href=\"/favicon.svg\" />\n"
            "  <title>ombrix</title>\n"
            "  <link rel=\"stylesheet\" href=\"/static/assets/index-BnLpZda1.css\">\n"
            "</head>\n"
            "<body>\n"
            "  <div id=\"root\"></div>\n"
            "  <script type=\"module\" src=\"/static/assets/index-r4A1giv-.js\"></script>\n"
            "</body>\n"
            "</html>");
  AssetEntry two{"/static/a.js", {"/static/x.css", "/static/y.css"}};
  EXPECT_NE(net::render_shell(two).find("\n  <link rel=\"stylesheet\" href=\"/static/x.css\">\n"
                                        "  <link rel=\"stylesheet\" href=\"/static/y.css\">\n</head>"),
            std::string::npos);
  AssetEntry none{"/static/", {}};
  // Without styles the line that would hold them stays, with only its two-space indent.
  EXPECT_NE(net::render_shell(none).find("<title>ombrix</title>\n  \n</head>"), std::string::npos);
}

TEST(BundledAsset, NameErrors) {
  const std::string script = net::entry().script_path;  // "/static/assets/index-….js"
  std::string encoded = script;
  // Each hyphen grows from one character to three, so the search resumes 3 further on. The result
  // names the same file only once it is decoded.
  for (std::size_t at = encoded.find('-'); at != std::string::npos; at = encoded.find('-', at + 3)) {
    encoded.replace(at, 1, "%2D");
  }
  struct Case {
    std::string uri;
    std::uint16_t status;
    std::string body;  // "" : not compared
  };
  // The query is cut off and the name decoded before it is checked, so %2F is refused as a slash
  // inside the name. "index.html" is in the bundle, but lookups here stay under assets/, hence
  // 404. The 500 cases fail in decoding: "%zz" has no hex digits, "%C3%28" decodes to bytes that
  // are not UTF-8, and "a%2" is cut short. Their message quotes the name as it was sent.
  const Case cases[] = {
      {script, 200, ""},
      {script + "?v=1", 200, ""},
      {encoded, 200, ""},
      {"/static/assets/missing.js", 404, "not found"},
      {"/static/assets/index.html", 404, "not found"},
      {"/static/assets/a%2Fb.js", 400, "invalid filename"},
      {"/static/assets/a%20b.js", 400, "invalid filename"},
      {"/static/assets/a+b.js", 400, "invalid filename"},
      {"/static/assets/", 400, "invalid filename"},
      {"/static/assets/%zz", 500, R"({"error":"Failed to decode param '%zz'"})"},
      {"/static/assets/%C3%28", 500, R"({"error":"Failed to decode param '%C3%28'"})"},
      {"/static/assets/a%2", 500, R"({"error":"Failed to decode param 'a%2'"})"},
  };
  for (const Case& c : cases) {
    net::Response r = net::serve_bundled_asset(c.uri, {});
    EXPECT_EQ(r.status, c.status) << c.uri;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body_bytes(), c.body) << c.uri;
    }
    if (c.status == 400 || c.status == 404) {
      EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8") << c.uri;
    }
    if (c.status == 500) {
      EXPECT_EQ(r.headers.get("content-type"), "application/json; charset=utf-8") << c.uri;
    }
  }
  // Dot names are neither refused as invalid nor answered as missing: the 404 carries next_route,
  // which hands the request on to the next route.
  for (std::string dots : {"/static/assets/.", "/static/assets/.."}) {
    net::Response r = net::serve_bundled_asset(dots, {});
    EXPECT_EQ(r.status, 404) << dots;
    EXPECT_TRUE(r.next_route.has_value()) << dots;
  }
}

TEST(BundledAsset, ServedWithTypeAndImmutableCaching) {
  const AssetEntry& e = net::entry();
  net::Response js = net::serve_bundled_asset(e.script_path, {});
  EXPECT_EQ(js.headers.get("Content-Type"), "application/javascript; charset=utf-8");
  EXPECT_EQ(js.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
  const auto* file = net::BUNDLE.find(e.script_path.substr(8));
  ASSERT_NE(file, nullptr);
  // The tag is built from the file's size and one modification time shared by the whole bundle.
  EXPECT_EQ(js.headers.get("ETag"), net::file_etag(file->bytes.size(), net::BUNDLE.modified_ms()));
  EXPECT_EQ(js.body_bytes().data(), file->bytes.data());  // served from the program's data
  net::Response css = net::serve_bundled_asset(e.style_paths.at(0), {});
  EXPECT_EQ(css.headers.get("Content-Type"), "text/css; charset=utf-8");
}

// Each form of a carried file, and a range of one, also lies in the carried image at the
// span the answer names, for a plain connection to send without a copy.
TEST(BundledAsset, FormsAndRangesNameTheirPlaceInTheCarriedImage) {
  const AssetEntry& e = net::entry();
  const auto* file = net::BUNDLE.find(e.script_path.substr(8));
  ASSERT_NE(file, nullptr);
  // An empty gzip form would leave the compressed case below nothing to compare.
  ASSERT_FALSE(file->gzip.empty());
  // Reads as many bytes as the body holds, at the offset the answer names. pread leaves the
  // descriptor's own position alone, and value() throws, failing the test, if the answer names no
  // span.
  const auto in_image = [](const net::Response& r) {
    const auto& span = r.shared_body.value().in_file.value();
    std::string copy(r.body_bytes().size(), '\0');
    EXPECT_EQ(::pread(span.fd, copy.data(), copy.size(), span.offset), static_cast<ssize_t>(copy.size()));
    return copy;
  };
  net::Headers gzip;
  gzip.add("accept-encoding", "gzip");
  net::Headers range;
  // Both ends of a byte range are included, so 100-299 is 200 bytes, matching substr(100, 200)
  // below.
  range.add("range", "bytes=100-299");
  for (const auto& [headers, expected] : {std::pair{net::Headers{}, file->bytes}, std::pair{gzip, file->gzip},
                                          std::pair{range, file->bytes.substr(100, 200)}}) {
    net::Response r = net::serve_bundled_asset(e.script_path, headers);
    EXPECT_EQ(r.body_bytes(), expected);
    EXPECT_EQ(in_image(r), expected);
  }
}

TEST(Icon, FaviconAndProbe) {
  net::Response svg = net::serve_favicon({});
  EXPECT_EQ(svg.status, 200);
  EXPECT_EQ(svg.headers.get("Content-Type"), "image/svg+xml");
  // The icon keeps one fixed path across builds, so a cached copy counts as stale at once, unlike
  // the immutable assets.
  EXPECT_EQ(svg.headers.get("Cache-Control"), "public, max-age=0");
  EXPECT_EQ(svg.body_bytes(), net::BUNDLE.find("favicon.svg")->bytes);
  net::Response ico = net::favicon_probe();
  // The probe succeeds without content, so there is no type to declare either.
  EXPECT_EQ(ico.status, 204);
  EXPECT_TRUE(ico.body_bytes().empty());
  EXPECT_FALSE(ico.headers.has("Content-Type"));
}

TEST(Shell, DashboardAnswersTheCarriedShell) {
  net::Response r = net::dashboard();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("content-type"), "text/html; charset=utf-8");
  // The dashboard sends the same page that catch_all gives for client-side paths, so both start
  // the same UI.
  EXPECT_EQ(r.body, net::render_react_shell());
  EXPECT_TRUE(r.body.ends_with("</html>"));
}

}  // namespace

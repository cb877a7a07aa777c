// Evidence packs on disk: writing once, setting an unsigned pack aside, sweeping leftovers,
// the ZIP form, and the offline check of folders and ZIPs (ours and Python's zipfile's)
// with the exact verdicts of the --verify-pack command.
#include "release/pack.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>

#include "common/hex.h"
#include "common/time_text.h"
#include "release/pack_verify.h"
#include "storage/archive.h"
#include "storage/python_check.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A pack is written to a temporary folder, then moved, zipped or altered, and the checker's answer
// is compared word for word. The Pack fixture writes one pack through write_pack and keeps the
// digest it returned; zip and python_zip turn that folder into archives, and command runs the
// offline check on a folder or a ZIP. verified and refused build the expected output. The last
// test leaves the fixture aside and writes its own manifests, so it can give verify_pack_dir forms
// that write_pack does not produce.
const std::string kSummary = "{\n  \"format\": 1\n}";
const std::string kReport = "<!doctype html>\n<h1>R1</h1>\n";

// The code is 0 for a verified pack, 1 for one that was read but refused, and 2 for a path that
// cannot be read. The starting -1 is none of these.
struct Verdict {
  int code = -1;
  std::string out;
};

// Runs the command in-process with string streams. The check on err applies to each call, so
// refusals and unreadable paths must be reported on out as well.
Verdict command(const fs::path& path) {
  std::ostringstream out, err;
  Verdict v;
  v.code = release::verify_pack_command(path, out, err);
  v.out = out.str();
  EXPECT_EQ(err.str(), "");
  return v;
}

// The digest is that of manifest.json, so a folder and a ZIP of the same pack give the same text.
std::string verified(const std::string& digest) {
  return "Pack verified: every file matches manifest.json.\npackSha256 " + digest +
         "\nCompare it with the packSha256 recorded on the release and in its release.signed audit event.\n";
}
std::string refused(const std::string& problem) { return "Pack does NOT verify: " + problem + "\n"; }

// A written pack under <tmp>/_releases/rel-1/pack.
class Pack : public ::testing::Test {
 protected:
  // The release folder does not exist yet, so write_pack has to create the parents too. A failed
  // ASSERT here keeps the test body from running without a pack.
  void SetUp() override {
    auto d = release::write_pack(dir(), kSummary, kReport);
    ASSERT_TRUE(d.ok()) << d.error().to_string();
    digest_ = *d;
  }
  fs::path release() const { return tmp_.path() / "_releases" / "rel-1"; }
  fs::path dir() const { return release() / "pack"; }
  // Zips the folder afresh on each call and writes to the same path, so a later call replaces the
  // earlier archive.
  fs::path zip() {
    auto bytes = release::zip_pack(dir());
    EXPECT_TRUE(bytes.ok());
    write_file(tmp_.path() / "rel-1-evidence-pack.zip", *bytes);
    return tmp_.path() / "rel-1-evidence-pack.zip";
  }
  // A ZIP made by Python's zipfile from the pack folder, in the given mode.
  fs::path python_zip(const std::string& mode) {
    // Each mode changes one property of the archive. Hiding seek makes zipfile write sizes after
    // the data, in a data descriptor. writestr with a plain name stores permission bits without a
    // file type, while write takes the full mode from disk. The extra entry is given regular-file
    // attributes by hand, so that its name is the reason for refusal. A comment follows the end
    // record and pushes it away from the end of the file. The deflated mode matches no special
    // branch and serves as the plain case.
    static const std::string kProgram = R"(import io, os, sys, warnings, zipfile
warnings.simplefilter("ignore")  # a name added twice is the point of one case
src, out, mode = sys.argv[1:4]
class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
method = zipfile.ZIP_STORED if mode == "stored" else zipfile.ZIP_DEFLATED
with open(out, "wb") as raw:
    with zipfile.ZipFile(Unseekable(raw) if mode == "stream" else raw, "w", method) as z:
        for name in ("summary.json", "report.html", "manifest.json"):
            path = os.path.join(src, name)
            if mode == "writestr":
                z.writestr(name, open(path, "rb").read())
            else:
                z.write(path, name)
        if mode == "extra":
            notes = zipfile.ZipInfo("notes.txt")
            notes.external_attr = 0o100644 << 16
            z.writestr(notes, b"hi")
        if mode == "twice":
            z.write(os.path.join(src, "report.html"), "report.html")
        if mode == "comment":
            z.comment = b"signed"
print("ok")
)";
    const fs::path out = tmp_.path() / ("python-" + mode + ".zip");
    // The program prints ok after the archive is closed, so a Python error shows up here and not
    // as a puzzling verdict later.
    EXPECT_EQ(test_support::run_python(kProgram, {dir().string(), out.string(), mode}), "ok\n");
    return out;
  }

  TempDir tmp_;
  std::string digest_;
};

// The manifest lists the two content files sorted by path, report.html before summary.json, and
// does not list itself. Its exact bytes matter, because the pack digest is the SHA-256 of this
// text.
TEST_F(Pack, IsPublishedOnceWithTheDigestOfItsManifest) {
  const std::string manifest = read_file(dir() / "manifest.json");
  EXPECT_EQ(manifest,
            "{\n  \"format\": 1,\n  \"files\": [\n    {\n      \"path\": \"report.html\",\n      \"sha256\": \"" +
                common::hex::sha256(kReport) +
                "\"\n    },\n    {\n      \"path\": \"summary.json\",\n      \"sha256\": \"" +
                common::hex::sha256(kSummary) + "\"\n    }\n  ]\n}");
  EXPECT_EQ(digest_, common::hex::sha256(manifest));
  EXPECT_EQ(read_file(dir() / "summary.json"), kSummary);
  std::size_t entries = 0;
  // Counts whatever lies beside pack in the release folder; a temporary folder left over from
  // publishing would make this more than 0.
  for (const auto& e : fs::directory_iterator(release())) entries += e.path().filename() == "pack" ? 0 : 1;
  EXPECT_EQ(entries, 0u) << "no temporary folder is left";

  // Never rewritten; an empty folder in its place is.
  auto again = release::write_pack(dir(), "{}", "x");
  // The second call brings different content, so the unchanged summary.json below shows that the
  // refusal came before anything was replaced.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().to_string(), dir().string() + ": a pack is already there and is never rewritten");
  EXPECT_EQ(read_file(dir() / "summary.json"), kSummary);
  // An existing folder blocks publishing only when it holds something; an empty one is filled as
  // if it were absent.
  const fs::path empty = tmp_.path() / "other" / "pack";
  fs::create_directories(empty);
  EXPECT_TRUE(release::write_pack(empty, "{}", "x").ok());
  EXPECT_EQ(read_file(empty / "report.html"), "x");
}

// The name comes from the clock with its separators removed: 2025-03-04T05:06:07.089Z becomes
// 20250304T050607089Z. The clock is not advanced, so the second pack meets the same name and gets
// the suffix -1. With no pack left, the third call succeeds with an empty result, which is not an
// error.
TEST_F(Pack, AnUnsignedPackIsSetAsideAndLeftoversAreSwept) {
  test_support::FakeClock clock(*common::time_text::parse_rfc3339("2025-03-04T05:06:07.089Z"));
  auto first = release::set_aside_unsigned_pack(dir(), clock);
  ASSERT_TRUE(first.ok() && *first);
  EXPECT_EQ(**first, release() / "pack.unsigned-20250304T050607089Z");
  ASSERT_TRUE(release::write_pack(dir(), kSummary, kReport).ok());
  auto second = release::set_aside_unsigned_pack(dir(), clock);
  ASSERT_TRUE(second.ok() && *second);
  EXPECT_EQ(**second, release() / "pack.unsigned-20250304T050607089Z-1");
  auto none = release::set_aside_unsigned_pack(dir(), clock);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(*none);

  // One leftover is a folder with content and the other a plain file. Both go, and the count is 2
  // because the inner folder is not counted separately. Packs set aside must survive the sweep,
  // and a missing release folder counts as 0.
  fs::create_directories(release() / "pack.tmp-1-0" / "inner");
  write_file(release() / "pack.tmp-2-5", "partial");
  EXPECT_EQ(release::sweep_pack_temps(release()), 2u);
  EXPECT_FALSE(fs::exists(release() / "pack.tmp-1-0"));
  EXPECT_TRUE(fs::exists(release() / "pack.unsigned-20250304T050607089Z"));
  EXPECT_EQ(release::sweep_pack_temps(tmp_.path() / "missing"), 0u);
}

TEST_F(Pack, FolderAndZipVerifyOfflineWithTheWrittenDigest) {
  EXPECT_EQ(command(dir()).out, verified(digest_));
  const Verdict zipped = command(zip());
  EXPECT_EQ(zipped.code, 0);
  EXPECT_EQ(zipped.out, verified(digest_));
  // The ZIP holds the files in a fixed order with the manifest last, unlike the path order inside
  // the manifest. Method 8 is deflate.
  auto entries = release::canonical_zip_entries(read_file(zip()));
  ASSERT_TRUE(entries.ok()) << entries.error();
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].name, "summary.json");
  EXPECT_EQ((*entries)[1].name, "report.html");
  EXPECT_EQ((*entries)[2].name, "manifest.json");
  for (const auto& e : *entries) EXPECT_EQ(e.method, 8) << e.name;

  const Verdict gone = command(tmp_.path() / "nothing.zip");
  EXPECT_EQ(gone.code, 2);
  EXPECT_EQ(gone.out, "Cannot read " + (tmp_.path() / "nothing.zip").string() + ": no such file or directory\n");
}

TEST_F(Pack, OneChangedByteInAnyPackedFileFailsTheCheck) {
  const std::string manifest = read_file(dir() / "manifest.json");
  struct Case {
    std::string file;
    std::string changed;
    std::string problem;
  };
  // Alters the first hex digit of the report's digest: 'a' becomes 'b' and another digit becomes
  // 'a', so the result differs whatever the digest is. The problem is then reported against
  // report.html, since the manifest has no digest of itself to fail against. A changed manifest
  // shows up there or in the pack digest.
  std::string manifest_changed = manifest;
  const auto at = manifest_changed.find(common::hex::sha256(kReport));
  manifest_changed[at] = manifest_changed[at] == 'a' ? 'b' : 'a';
  // The changed report and summary have the same length as the originals, so a comparison of sizes
  // would not notice them.
  const Case cases[] = {
      {"report.html", "<!doctype html>\n<h1>R2</h1>\n", "report.html: content does not match the manifest"},
      {"summary.json", "{\n  \"format\": 2\n}", "summary.json: content does not match the manifest"},
      {"manifest.json", manifest_changed, "report.html: content does not match the manifest"},
  };
  for (const Case& c : cases) {
    // The folder with the file changed in place.
    const fs::path copy = tmp_.path() / ("copy-" + c.file);
    fs::copy(dir(), copy);
    fs::remove(copy / c.file);
    write_file(copy / c.file, c.changed);
    const Verdict folder = command(copy);
    EXPECT_EQ(folder.code, 1) << c.file;
    EXPECT_EQ(folder.out, refused(c.problem)) << c.file;
    // A ZIP rebuilt around the changed file, its sizes and checksums consistent.
    std::vector<storage::NamedBytes> files;
    for (const char* name : {"summary.json", "report.html", "manifest.json"}) {
      files.push_back({name, name == c.file ? c.changed : read_file(dir() / name)});
    }
    const fs::path zip = tmp_.path() / ("changed-" + c.file + ".zip");
    // zip_files computes fresh sizes and checksums for the changed bytes, so the archive is valid
    // in itself and the manifest digest is what exposes the change.
    write_file(zip, *storage::zip_files(files));
    EXPECT_EQ(command(zip).out, refused(c.problem)) << c.file;
  }
  // A changed byte inside the deflated data of our own ZIP.
  std::string archive = read_file(zip());
  const auto entries = release::canonical_zip_entries(archive);
  ASSERT_TRUE(entries.ok());
  // data_start is where the compressed bytes of summary.json begin in the archive; one bit of the
  // second byte is flipped. Depending on what that does to the deflate stream, either inflating
  // fails or the checksum differs, so both messages are accepted. The ZIP reader refuses the
  // archive before the manifest is compared.
  archive[(*entries)[0].data_start + 1] ^= 0x20;
  write_file(tmp_.path() / "flipped.zip", archive);
  const Verdict flipped = command(tmp_.path() / "flipped.zip");
  EXPECT_EQ(flipped.code, 1);
  EXPECT_TRUE(flipped.out == refused("zip: summary.json: does not inflate to its declared size") ||
              flipped.out == refused("zip: summary.json: content does not match its checksum"))
      << flipped.out;
}

// The first two modes show that the compression method does not affect the digest, which covers
// the manifest and not the archive bytes. The others are archives that common tools open but this
// reader refuses, each for the single property its mode changes.
TEST_F(Pack, PythonZipsAreReadAndTheStrictReaderRefusesTheRest) {
  const struct {
    std::string mode;
    std::string out;
  } cases[] = {
      {"deflated", verified(digest_)},
      {"stored", verified(digest_)},
      {"comment", refused("zip: the end record is not the last 22 bytes")},
      {"stream", refused("zip: summary.json: uses a data descriptor")},
      {"writestr", refused("zip: summary.json: is not a regular file in its Unix attributes")},
      {"extra", refused("zip: notes.txt: not a pack file")},
      {"twice", refused("zip: report.html: listed twice")},
  };
  for (const auto& c : cases) EXPECT_EQ(command(python_zip(c.mode)).out, c.out) << c.mode;

  // A 4-byte signature and 18 zero bytes make a bare 22-byte end record, which is a valid ZIP with
  // no entries. It passes the ZIP reader and fails at the next step, for want of a manifest.
  write_file(tmp_.path() / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  EXPECT_EQ(command(tmp_.path() / "empty.zip").out, refused("manifest.json: missing"));
}

std::string upper(std::string text) {
  // toupper is undefined for negative values, and char may be signed, hence the cast to unsigned
  // char.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

TEST(PackFolder, ManifestAndFolderProblems) {
  const std::string report_digest = common::hex::sha256(kReport);
  // format is inserted as raw JSON text, so a case can pass 1.0, a quoted "1" or a list as easily
  // as a number.
  const auto manifest = [](const std::string& format, const std::string& files) {
    return "{\"format\": " + format + ", \"files\": [" + files + "]}";
  };
  const std::string report_entry = "{\"path\": \"report.html\", \"sha256\": \"" + report_digest + "\"}";
  // The number 1.0 is accepted as format 1 but the text "1" is not. Digests compare as lower-case
  // text, so the right digest in capitals fails. A manifest that lists itself is refused although
  // the file is on disk. A path repeated across entries and a member repeated within one entry
  // give different problems. In the case without a format, report.html is unlisted too, but the
  // format is reported first.
  const struct {
    std::string name;
    std::string manifest;
    std::vector<std::string> extra;  // files beside report.html; "x/" is a folder
    std::string problem;             // empty: verifies
  } cases[] = {
      {"plain", manifest("1", report_entry), {}, ""},
      {"one point zero", manifest("1.0", report_entry), {}, ""},
      {"extra file", manifest("1", report_entry), {"notes.txt"}, "notes.txt: not listed in the manifest"},
      {"extra folder", manifest("1", report_entry), {"x/"}, "x: not listed in the manifest"},
      {"format 2", manifest("2", report_entry), {}, "manifest.json: unsupported manifest format 2"},
      {"format text", manifest("\"1\"", report_entry), {}, "manifest.json: unsupported manifest format \"1\""},
      {"format list", manifest("[1]", report_entry), {}, "manifest.json: unsupported manifest format a list"},
      {"no format", "{\"files\": []}", {}, "manifest.json: unsupported manifest format missing"},
      {"not JSON", "{", {}, "manifest.json: not JSON"},
      {"upper-case digest",
       manifest("1", "{\"path\": \"report.html\", \"sha256\": \"" + upper(report_digest) + "\"}"),
       {},
       "report.html: content does not match the manifest"},
      {"lists itself",
       manifest("1", report_entry + ", {\"path\": \"manifest.json\", \"sha256\": \"00\"}"),
       {},
       "manifest.json: listed in the manifest but missing"},
      {"listed twice",
       manifest("1", report_entry + "," + report_entry),
       {},
       "manifest.json: report.html: listed twice in the manifest"},
      {"member twice",
       manifest("1", "{\"path\": \"report.html\", \"path\": \"report.html\", \"sha256\": \"" + report_digest + "\"}"),
       {},
       "manifest.json: files is not a list of path and sha256 entries"},
      {"number path",
       manifest("1", "{\"path\": 1, \"sha256\": \"00\"}"),
       {},
       "manifest.json: files is not a list of path and sha256 entries"},
  };
  for (const auto& c : cases) {
    // A new folder per case keeps the extra files of one case from showing up as unlisted in the
    // next.
    TempDir tmp;
    write_file(tmp / "report.html", kReport);
    write_file(tmp / "manifest.json", c.manifest);
    for (const auto& extra : c.extra) {
      if (extra.ends_with('/')) {
        fs::create_directories(tmp / extra);
      } else {
        write_file(tmp / extra, "x");
      }
    }
    const auto checked = release::verify_pack_dir(tmp.path());
    if (c.problem.empty()) {
      ASSERT_TRUE(checked.ok()) << c.name << ": " << checked.error().text();
      // The digest is taken over the manifest as stored, not over a rewritten form, so the 1 and
      // 1.0 manifests both verify but with different digests.
      EXPECT_EQ(*checked, common::hex::sha256(c.manifest)) << c.name;
    } else {
      ASSERT_FALSE(checked.ok()) << c.name;
      EXPECT_EQ(checked.error().text(), c.problem) << c.name;
    }
  }
}

}  // namespace

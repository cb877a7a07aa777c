/*
 * Checks where a process gets its signing and encryption keys: generated and saved on a first
 * start, loaded from .ombrix/runner-keys.json later, or ephemeral when that file cannot be used.
 * Tests inside this process go through load(), which returns the keys with both captured output
 * streams, so messages are compared whole. The keys shared by a process can be set only once, so
 * their tests start this binary again through run_scenario, and kChildScenario does the work there
 * and exits before any test runs. Prepared files are built by keystore_text and usually written
 * with mode 0600, because a wider mode adds a warning.
 */
#include "secrets/keystore.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/console.h"
#include "common/json_read.h"
#include "http/child_process.h"
#include "support/full_disk.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

constexpr const char* kGenerated =
    "  Generated this installation's signing and encryption keys in .ombrix/runner-keys.json.\n";
constexpr const char* kUnreadable =
    "  WARNING: .ombrix/runner-keys.json exists but could not be read. Not overwriting it.\n"
    "           Restore it from backup, or delete it to start over (all stored secrets become "
    "unreadable).\n"
    "           Falling back to ephemeral keys - sessions and secrets will not persist across "
    "restarts.\n";
// The reason is the system's text for the failed call, such as "Not a directory", so tests can
// tell one failure from another.
std::string could_not_write(const std::string& reason) {
  return "  WARNING: could not write .ombrix/runner-keys.json - " + reason +
         "\n"
         "           Falling back to ephemeral keys - sessions and secrets will not persist "
         "across restarts.\n";
}
constexpr const char* kNotInitialised =
    "  Cryptographic keys were not initialised - using ephemeral keys for this process only.\n";

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Two hex digits and the closing zero byte that snprintf writes.
  char buf[3];
  for (auto b : bytes) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// Scenarios that need a process of their own, because KEYS is set once per process. The
// test binary re-runs itself with OMBRIX_KEYSTORE_CHILD set; this runs before main and
// ends the process.
const bool kChildScenario = [] {
  const char* mode = std::getenv("OMBRIX_KEYSTORE_CHILD");
  const char* root = std::getenv("OMBRIX_KEYSTORE_ROOT");
  // The normal case: without both variables the test binary goes on to main as usual.
  if (mode == nullptr || root == nullptr) return false;
  const std::string m = mode;
  if (m == "keys-first") {
    // Both references are taken before init. If they still equal keys() afterwards, init did not
    // replace the keys already handed out, and a missing .ombrix folder shows that it did not
    // touch the disk either.
    const auto& a = secrets::keys();
    const auto& b = secrets::keys();
    secrets::init(root);
    common::out_line("same=" + std::to_string(&a == &b && &b == &secrets::keys()) +
                     " file=" + std::to_string(fs::exists(fs::path(root) / ".ombrix")));
  } else if (m == "init") {
    secrets::init(root);
    const auto& k = secrets::keys();
    // The keys are printed so that the parent can compare two processes; they exist only in the
    // test's temporary folder.
    common::out_line("generated=" + std::to_string(k.generated) + " key=" + hex(k.encryption_key) +
                     " jwt=" + hex(k.jwt_secret));
  } else if (m == "load") {
    secrets::load_or_create(root);
  }
  // Ends at once, without destructors or exit handlers, and may not flush buffered output, so a
  // scenario has to have its text out by now. A misspelt mode also ends here, with code 0 and no
  // output.
  std::_Exit(0);
}();

struct ChildOutput {
  std::string out;
  std::string err;
};

// `prefix` runs before the binary (setpriv); `self` is the binary to run, this one unless
// given (a copy that an unprivileged user can reach).
ChildOutput run_scenario(const std::string& mode, const fs::path& root, std::vector<std::string> prefix = {},
                         fs::path self = {}) {
  // On Linux this link leads to the running binary itself.
  if (self.empty()) self = fs::read_symlink("/proc/self/exe");
  std::vector<std::string> argv = std::move(prefix);
  // `env` sets the two variables for the child alone, so this process keeps its own environment.
  // With a prefix the user is switched first and `env` then runs as that user.
  argv.insert(argv.end(),
              {"env", "OMBRIX_KEYSTORE_CHILD=" + mode, "OMBRIX_KEYSTORE_ROOT=" + root.string(), self.string()});
  const auto run = http::run_child(argv, "");
  EXPECT_TRUE(run.ok());
  EXPECT_EQ(run.exit_code, 0) << run.err;
  return {run.out, run.err};
}

struct Captured {
  secrets::Keys keys;
  std::string out;
  std::string err;
};

// Calls load_or_create directly instead of going through the keys of the process, so one test can
// play several starts in a row.
Captured load(const fs::path& root) {
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  Captured c{secrets::load_or_create(root), "", ""};
  c.out = ::testing::internal::GetCapturedStdout();
  c.err = ::testing::internal::GetCapturedStderr();
  return c;
}

const std::array<std::uint8_t, 32> kZeroKey{};
// 43 letters of 6 bits are 258 bits: 32 bytes and 2 spare zero bits, with one padding sign to
// reach 44 characters.
const std::string kKey32 = std::string(43, 'A') + "=";  // 32 zero bytes

// `extra` goes in just before the closing brace, so it must begin with a comma.
std::string keystore_text(const std::string& jwt, const std::string& enc, const std::string& extra = "") {
  return "{\n  \"version\": 1,\n  \"jwt_secret\": \"" + jwt + "\",\n  \"encryption_key\": \"" + enc +
         "\",\n  \"created_at\": \"2025-01-02T03:04:05+00:00\"" + extra + "\n}";
}

fs::path keystore_path(const test_support::TempDir& dir) { return dir / ".ombrix/runner-keys.json"; }

// Private mode keeps the exposed-mode warning out of the output, so a test sees only the message
// it is about.
void write_private(const fs::path& p, const std::string& text) {
  test_support::write_file(p, text);
  ::chmod(p.c_str(), 0600);
}

TEST(Keystore, FirstStartGeneratesSecondStartLoadsSilently) {
  test_support::TempDir root;
  const Captured first = load(root.path());
  EXPECT_EQ(first.out, kGenerated);
  EXPECT_EQ(first.err, "");
  EXPECT_TRUE(first.keys.generated);
  EXPECT_EQ(first.keys.jwt_secret.size(), 32u);

  const fs::path file = keystore_path(root);
  struct stat st;
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask leaves the permission bits alone: read and write for the owner, nothing for anybody
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string text = test_support::read_file(file);
  EXPECT_EQ(text.substr(0, 17), "{\n  \"version\": 1,");
  EXPECT_EQ(text.back(), '}');
  auto json = common::parse(text);
  ASSERT_TRUE(json.ok());
  EXPECT_EQ(json->size(), 4u);
  for (const char* key : {"jwt_secret", "encryption_key"}) {
    const std::string b64 = (*json)[key];
    // 32 random bytes take 44 base64 characters, the last one padding.
    EXPECT_EQ(b64.size(), 44u);
    EXPECT_EQ(b64.back(), '=');
  }
  const std::string created = (*json)["created_at"];
  EXPECT_TRUE(common::time_text::parse_rfc3339(created).has_value()) << created;
  EXPECT_THAT(created, ::testing::EndsWith("+00:00"));
  // One key is a vector and the other an array, so the array is copied into a vector to compare
  // them. Equal values would mean both came from one draw.
  EXPECT_NE(first.keys.jwt_secret,
            std::vector<std::uint8_t>(first.keys.encryption_key.begin(), first.keys.encryption_key.end()));

  const Captured second = load(root.path());
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(second.err, "");
  EXPECT_FALSE(second.keys.generated);
  EXPECT_EQ(second.keys.jwt_secret, first.keys.jwt_secret);
  EXPECT_EQ(second.keys.encryption_key, first.keys.encryption_key);
  // Loading must not rewrite the file, not even with the same keys.
  EXPECT_EQ(test_support::read_file(file), text);
}

TEST(Keystore, ExposedModeWarnsAndStillLoads) {
  // 601 and 610 give others no read access at all, only an execute bit, yet they warn too: any bit
  // beyond the owner's counts.
  for (const auto& [mode, text] :
       std::vector<std::pair<mode_t, std::string>>{{0644, "644"}, {0601, "601"}, {0610, "610"}}) {
    test_support::TempDir root;
    const fs::path file = keystore_path(root);
    test_support::write_file(file, keystore_text("AA==", kKey32));
    ::chmod(file.c_str(), mode);
    const Captured c = load(root.path());
    EXPECT_EQ(c.err, "  WARNING: .ombrix/runner-keys.json is readable by other users (mode " + text +
                         "). Restrict it with: chmod 600 " + file.string() + "\n");
    // "AA==" is a single zero byte. The signing secret may have any length above zero, while the
    // encryption key must have exactly 32 bytes.
    EXPECT_EQ(c.keys.jwt_secret, std::vector<std::uint8_t>{0});
    EXPECT_EQ(c.keys.encryption_key, kZeroKey);
  }
}

TEST(Keystore, AcceptedFileVariants) {
  // Unknown members, white space around the object and another member order are accepted. The
  // version may be any non-negative number such as 7, and created_at may be any text. "/+8=" uses
  // both special signs of the standard alphabet and decodes to the bytes ff ef.
  const std::vector<std::string> texts = {
      keystore_text("AA==", kKey32, ",\n  \"note\": \"not part of the record\""),
      "  " + keystore_text("AAAA", kKey32) + " \n\n",
      "{\"encryption_key\": \"" + kKey32 + "\", \"jwt_secret\": \"/+8=\", \"version\": 7, \"created_at\": \"x\"}",
  };
  for (const auto& text : texts) {
    test_support::TempDir root;
    write_private(keystore_path(root), text);
    const Captured c = load(root.path());
    EXPECT_EQ(c.out + c.err, "") << text;
    EXPECT_FALSE(c.keys.generated);
    EXPECT_EQ(c.keys.encryption_key, kZeroKey) << text;
  }
}

TEST(Keystore, InvalidOrUnreadableFileWarnsAndIsLeftAlone) {
  // 22 letters are 132 bits, which give 16 bytes and 4 spare bits: valid base64, but half the
  // length needed.
  const std::string key16 = std::string(22, 'A') + "==";
  // Each text breaks one rule and must be refused as a whole. In "AB==" the B leaves a 1 in the
  // spare bits, so it decodes to the same byte as "AA==" but is not its proper spelling. The
  // "missing key" text lacks created_at, which is therefore required even though its content is
  // not checked.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"16-byte encryption key", keystore_text("AA==", key16)},
      {"empty jwt secret", keystore_text("", kKey32)},
      {"url-safe alphabet", keystore_text("AA==", std::string(42, 'A') + "_=")},
      {"missing padding", keystore_text("AA==", std::string(43, 'A'))},
      {"non-canonical padding", keystore_text("AB==", kKey32)},
      {"stray character", keystore_text("AA==\n", kKey32)},
      {"missing key", "{\"version\": 1, \"jwt_secret\": \"AA==\", \"encryption_key\": \"" + kKey32 + "\"}"},
      {"version as text",
       "{\"version\": \"1\", \"jwt_secret\": \"AA==\", \"encryption_key\": \"" + kKey32 + "\", \"created_at\": \"x\"}"},
      {"negative version",
       "{\"version\": -1, \"jwt_secret\": \"AA==\", \"encryption_key\": \"" + kKey32 + "\", \"created_at\": \"x\"}"},
      {"text after the object", keystore_text("AA==", kKey32) + " {}"},
      {"not JSON", "keys"},
      {"an array", "[]"},
      {"not UTF-8", keystore_text("AA==", kKey32, ",\n  \"x\": \"\xff\"")},
  };
  for (const auto& [what, text] : cases) {
    test_support::TempDir root;
    write_private(keystore_path(root), text);
    const Captured c = load(root.path());
    EXPECT_EQ(c.out, "") << what;
    EXPECT_EQ(c.err, kUnreadable) << what;
    EXPECT_FALSE(c.keys.generated) << what;
    // The file may be the only copy of keys that stored secrets depend on, so it has to stay byte
    // for byte as it was.
    EXPECT_EQ(test_support::read_file(keystore_path(root)), text) << what;
  }

  // A half-written file that nobody has touched for an hour is not waited for.
  test_support::TempDir stale;
  write_private(keystore_path(stale), "{\n  \"version\": 1,");
  // The age is what sets this file apart from one that another process is still writing.
  fs::last_write_time(keystore_path(stale), fs::file_time_type::clock::now() - std::chrono::hours(1));
  EXPECT_EQ(load(stale.path()).err, kUnreadable);

  test_support::TempDir folder;
  // A folder in the file's place exists but cannot be read as a file, so it gets the same answer
  // and stays.
  fs::create_directories(keystore_path(folder));
  const Captured c = load(folder.path());
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, kUnreadable);
  EXPECT_TRUE(fs::is_directory(keystore_path(folder)));
}

TEST(Keystore, FileWithoutReadPermissionWarns) {
  // Root can read a file whatever its mode, so the failing read has to happen in a child running
  // as another user, and only root can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";
  test_support::TempDir root;
  // Creates a good keystore first, so the missing permission is the only thing wrong with it.
  const Captured made = load(root.path());
  ASSERT_TRUE(made.keys.generated);
  ::chmod(root.path().c_str(), 0755);
  ::chmod((root / ".ombrix").c_str(), 0755);
  // Run as an unprivileged user, who may enter the folders but not read the 0600 file.
  const test_support::UnprivilegedSelf self;
  const auto child = run_scenario("load", root.path(), self.prefix(), self.exe());
  EXPECT_EQ(child.out, "");
  EXPECT_EQ(child.err, kUnreadable);
}

TEST(Keystore, UnwritableFolderFallsBack) {
  test_support::TempDir root;
  // A file in place of the folder stops root as well, so the test gives the same result for any
  // user.
  test_support::write_file(root / ".ombrix", "a plain file where the folder should be");
  const Captured c = load(root.path());
  EXPECT_EQ(c.out, "");
  EXPECT_EQ(c.err, could_not_write("Not a directory"));
  // The flag stands for keys that were generated and saved; ephemeral ones do not set it.
  EXPECT_FALSE(c.keys.generated);
}

TEST(Keystore, FileStillBeingWrittenIsWaitedFor) {
  test_support::TempDir root;
  const fs::path file = keystore_path(root);
  // An empty file with a fresh date looks like one that another process has created but not filled
  // yet.
  write_private(file, "");
  std::thread writer([&] {
    // The load below has to keep trying for longer than this delay; giving up sooner would end in
    // the unreadable-file warning.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    write_private(file, keystore_text("AA==", kKey32));
  });
  const Captured c = load(root.path());
  writer.join();
  EXPECT_EQ(c.out + c.err, "");
  EXPECT_EQ(c.keys.jwt_secret, std::vector<std::uint8_t>{0});
}

// Two starts race for the same missing file. One creates it, and the loser must read the winner's
// keys instead of keeping its own, or the two would not accept each other's sessions.
TEST(Keystore, ConcurrentFirstStartsAgreeOnOneKeystore) {
  test_support::TempDir root;
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // Output capture belongs to the whole process and cannot be nested, so it is taken once around
  // both threads instead of through load().
  secrets::Keys a, b;
  std::thread ta([&] { a = secrets::load_or_create(root.path()); });
  std::thread tb([&] { b = secrets::load_or_create(root.path()); });
  ta.join();
  tb.join();
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, kGenerated);
  EXPECT_EQ(err, "");
  // Exactly one of the two flags is set, whichever thread wins.
  EXPECT_NE(a.generated, b.generated);
  EXPECT_EQ(a.encryption_key, b.encryption_key);
  EXPECT_EQ(a.jwt_secret, b.jwt_secret);
}

TEST(Keystore, CreateIfAbsentNeverReplaces) {
  test_support::TempDir root;
  // Neither a nor b exists yet, so the call has to make the parent folders too.
  const fs::path file = root / "a/b/keys.json";
  EXPECT_EQ(secrets::create_if_absent(file, "first").outcome, secrets::CreateOutcome::kCreated);
  EXPECT_EQ(secrets::create_if_absent(file, "second").outcome, secrets::CreateOutcome::kAlreadyPresent);
  EXPECT_EQ(test_support::read_file(file), "first");
  // Here the parent is a regular file. That must be told apart from a file that is already
  // present, and the error number is passed on for the message.
  const auto blocked = secrets::create_if_absent(file / "x", "y");
  EXPECT_EQ(blocked.outcome, secrets::CreateOutcome::kIoError);
  EXPECT_EQ(blocked.errnum, ENOTDIR);
}

TEST(KeystoreProcess, InitSetsTheKeysOnceAndKeepsThemAcrossStarts) {
  test_support::TempDir root;
  const auto first = run_scenario("init", root.path());
  EXPECT_EQ(first.err, "");
  ASSERT_THAT(first.out, ::testing::StartsWith(kGenerated));
  EXPECT_THAT(first.out, HasSubstr("generated=1 key="));
  const auto second = run_scenario("init", root.path());
  EXPECT_EQ(second.err, "");
  // Everything from " key=" to the end holds both keys and the line break. The second process must
  // print exactly this after generated=0, and no message before it.
  const std::string keys = first.out.substr(first.out.find(" key="));
  EXPECT_EQ(second.out, "generated=0" + keys);
}

TEST(KeystoreProcess, KeysBeforeInitWarnOnceAndInitThenReadsNothing) {
  test_support::TempDir root;
  const auto child = run_scenario("keys-first", root.path());
  // The scenario asks for the keys three times, so a warning on each call would show up here as
  // repeated text.
  EXPECT_EQ(child.err, kNotInitialised);
  EXPECT_EQ(child.out, "same=1 file=0\n");
}

using KeystoreFullDisk = test_support::FullDiskTest;

// A first start on a full disk runs on ephemeral keys and leaves no file behind, so that
// the next start with room creates the keystore instead of refusing an empty one.
TEST_P(KeystoreFullDisk, AKeystoreThatCannotBeWrittenLeavesNoFile) {
  // The disk stays full only for the first load and is freed before the checks, so the second
  // start finds room.
  disk_.fill();
  const Captured full = load(data());
  disk_.free();
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err, could_not_write("No space left on device"));
  EXPECT_FALSE(full.keys.generated);
  // An empty file left here would count as an existing but unreadable keystore, and later starts
  // would refuse to replace it.
  EXPECT_FALSE(fs::exists(data() / ".ombrix/runner-keys.json"));

  const Captured next = load(data());
  EXPECT_EQ(next.out, kGenerated);
  EXPECT_EQ(next.err, "");
  EXPECT_TRUE(next.keys.generated);
  // A third load gives the same key, so the second start really saved what it returned.
  EXPECT_EQ(load(data()).keys.encryption_key, next.keys.encryption_key);
}

// A parameterised test runs only once its suite is instantiated, so the full-disk test depends on
// this line.
OMBRIX_FULL_DISK_SUITE(KeystoreFullDisk);

}  // namespace

/*
 * Wraps the ssh-keygen program in calls that return a Result. Both key functions take the same
 * path: they make a private folder, put a TempFolder guard on it, run the tool on a key file
 * inside, and turn its outcome into key text or an error. What they return is held in memory,
 * since the files go when the guard ends. key_type_of works on text alone and needs neither a
 * folder nor the tool.
 */
#include "git/ssh_keys.h"

#include "common/file_io.h"
#include "common/js_trim.h"
#include "common/utf8.h"
#include "git/git_runner.h"

namespace git {
namespace {

// Removes the folder on every way out.
struct TempFolder {
  std::filesystem::path dir;
  ~TempFolder() { remove_quietly(dir); }
};

std::string_view trim_end_space(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n' || text.back() == '\r' || text.back() == '\t' ||
                           text.back() == '\v' || text.back() == '\f')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

common::Result<KeyPair> generate_ssh_keypair(std::string_view comment) {
  const auto dir = unique_temp_dir(kSshKeyPrefix);
  if (auto made = create_private_dir(dir); !made.ok()) {
    return std::move(made).error().with_context("Failed to create temp keygen dir");
  }
  // Declared only once the folder exists, so each later return, early or not, removes it along
  // with the private key inside. The return value is built before the guard's destructor runs.
  const TempFolder folder{dir};
  const auto key = dir / "id_ed25519";
  auto run = run_tool("ssh-keygen", {"-t", "ed25519", "-N", "", "-C", std::string(comment), "-f", key.string()},
                      std::nullopt, {}, kLocalLimit);
  if (!run.ok()) return std::move(run).error().with_context("Failed to run ssh-keygen");
  // A run that came back can still have failed; the error above covers only the case where
  // run_tool itself gave no result.
  if (!run->success()) return common::Error("ssh-keygen failed: " + run->err);
  auto private_key = common::read_file(key);
  if (!private_key.ok()) return std::move(private_key).error().with_context("Failed to read generated private key");
  // replace_extension changes its object, hence the copy of key. "id_ed25519" has no extension, so
  // this gives "id_ed25519.pub".
  auto public_key = common::read_file(std::filesystem::path(key).replace_extension("pub"));
  if (!public_key.ok()) return std::move(public_key).error().with_context("Failed to read generated public key");
  return KeyPair{std::string(trim_end_space(common::decode_lossy(*public_key))), std::move(private_key).value()};
}

common::Result<std::string> public_key_from_private(std::string_view private_key, std::string_view comment) {
  const std::string_view pasted = common::js_trim(private_key);
  if (pasted.empty()) return common::Error("No private key supplied.");
  const auto dir = unique_temp_dir(kImportPrefix);
  if (auto made = create_private_dir(dir); !made.ok()) return std::move(made).error();
  const TempFolder folder{dir};
  const auto key = dir / "id_imported";
  // The trim took off the line break that ends the key's last line, so one is put back. Mode 0600
  // is needed because ssh-keygen refuses a private key file that other users can read.
  if (auto w = write_private_file(key, std::string(pasted) + "\n", 0600); !w.ok()) return std::move(w).error();
  auto run = run_tool("ssh-keygen", {"-y", "-P", "", "-f", key.string()}, std::nullopt, {}, kLocalLimit);
  if (!run.ok()) return std::move(run).error().with_context("Failed to run ssh-keygen");
  if (!run->success()) {
    // Looks for the word in the tool's error text to give a locked key its own message; other
    // failures pass the tool's text on.
    if (run->err.find("passphrase") != std::string::npos) {
      return common::Error(
          "This key is protected by a passphrase. The server runs unattended and cannot supply one - import a "
          "key without a passphrase.");
    }
    return common::Error("Not a usable OpenSSH private key: " + std::string(common::js_trim(run->err)));
  }
  const std::string_view line = common::js_trim(run->out);
  if (line.empty()) return common::Error("ssh-keygen produced no public key.");
  return std::string(line) + " " + std::string(comment);
}

std::string key_type_of(std::string_view public_key_line) {
  const std::string_view line = common::js_trim(public_key_line);
  // Without a blank, find_first_of gives npos and substr takes the whole line; an empty line gives
  // an empty type. "ecdsa-sha2-nistp256 AAAA" gives "ecdsa-sha2-nistp256", which the prefix test
  // below turns into "ecdsa".
  const std::string_view word = line.substr(0, line.find_first_of(" \t"));
  if (word == "ssh-ed25519") return "ed25519";
  if (word == "ssh-rsa") return "rsa";
  if (word == "ssh-dss") return "dsa";
  if (word.starts_with("ecdsa-sha2-")) return "ecdsa";
  if (word == "sk-ssh-ed25519@openssh.com") return "ed25519-sk";
  if (word.starts_with("sk-ecdsa-sha2-")) return "ecdsa-sk";
  return std::string(word);
}

}  // namespace git

/*
 * Sends plain-text mail and tests SMTP servers by running curl through run_child. Both entry
 * points check the host, build a CurlCommand, let auth_args add the login and TLS options, run
 * curl and turn its exit status into a success text or an error. The login travels in an in-memory
 * file held by the CurlCommand, which therefore has to outlive the run. Sending also checks the
 * addresses and feeds the formatted message to curl's standard input.
 */
#include "http/mail.h"

#include <arpa/inet.h>

#include "common/js_trim.h"
#include "common/utf8.h"
#include "http/child_process.h"
#include "http/http_client.h"

namespace http {
namespace {

using common::Error;
using common::Result;

constexpr std::string_view kSendRequired = "SMTP host, from and at least one recipient are required.";
constexpr std::string_view kBadHost = "SMTP host must be a host name or an IP address.";
constexpr std::string_view kBadAddress = "SMTP sender and recipient addresses must not contain control characters.";

// Bytes from 0x80 up are let through for internationalised names; is_valid_host has checked the
// encoding of the whole text before it gets here.
bool is_label_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c >= 0x80;
}

// A host name (dot-separated labels, an internationalised one included), an IPv4 address,
// or an IPv6 address in brackets. Anything else could change what the server address
// means to curl ("host/path", "user@host", a second port, white space).
bool is_valid_host(std::string_view host) {
  // The size check keeps "[]" out of this branch; it then fails below, as a bracket is not a label
  // byte.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    const std::string inner(host.substr(1, host.size() - 2));
    in6_addr addr;
    return ::inet_pton(AF_INET6, inner.c_str(), &addr) == 1;
  }
  // The limit of 254 leaves room for the 253 bytes of a longest DNS name plus the final dot
  // removed next.
  if (host.empty() || host.size() > 254 || !common::is_valid(host)) return false;
  if (host.back() == '.') host.remove_suffix(1);
  // Counts the bytes since the last dot, so that empty labels are refused: "a..b" meets its second
  // dot with the count at 0, while "a." passes because its final dot is already gone. A lone "."
  // ends with 0 and fails.
  std::size_t label = 0;
  for (unsigned char c : host) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!is_label_byte(c)) return false;
    ++label;
  }
  return label > 0;
}

// The unsigned type matters: as a signed char, a byte from 0x80 up would be negative, compare
// below 0x20 and make every non-ASCII address fail.
bool holds_control(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// The host is joined in unescaped, so is_valid_host must have accepted it first.
std::string server_address(const SmtpServer& server) {
  return std::string(server.secure ? "smtps" : "smtp") + "://" + server.host + ":" + std::to_string(server.port);
}

std::string trimmed_err(const ChildRun& run) { return std::string(common::js_trim(common::decode_lossy(run.err))); }

}  // namespace

// Takes one configuration per command, because the child has a single descriptor 3 and a second
// file would replace the one that the first -K refers to. On failure args is left unchanged.
common::Status CurlCommand::add_private_config(std::string_view config) {
  if (config_.valid()) return Error("A private curl configuration was already added.");
  auto file = memory_file("ombrix-curl-config", config, "Failed to write a private curl configuration");
  if (!file.ok()) return std::move(file).error();
  config_ = std::move(file).value();
  args.push_back("-K");
  // The in-memory file handed to curl as its descriptor 3.
  args.push_back(std::string(kChildFd3Path));
  return common::ok_status();
}

common::Status SmtpServer::auth_args(CurlCommand& command) const {
  // An absent or empty user means no login, and a password given without a user is ignored.
  const bool login = user.has_value() && !user->empty();
  if (login) {
    const std::string credentials = *user + ":" + password.value_or("");
    // Quoting keeps a line feed or double quote in the password inside the value, where it would
    // otherwise end it and start another option line.
    if (auto s = command.add_private_config("user = " + quote(credentials) + "\n"); !s.ok()) {
      return s;
    }
  }
  // A secure server is addressed as smtps, which starts in TLS, so it needs no upgrade option.
  if (!secure) {
    // With a login, plain SMTP must upgrade to TLS first: the password never travels in
    // the clear. Without one, TLS is used when the server offers it.
    command.args.push_back(login ? "--ssl-reqd" : "--ssl");
  }
  return common::ok_status();
}

// header_safe keeps each value on its own line: a subject of "Hi", CR, LF, "Bcc: x" becomes
// "HiBcc: x" instead of adding a header. The To line is only what readers see; delivery follows
// the --mail-rcpt options set in send_mail.
std::string format_message(const MailMessage& message) {
  std::string out;
  out += "From: " + header_safe(message.from) + "\r\n";
  out += "To: ";
  for (std::size_t i = 0; i < message.to.size(); ++i) {
    if (i > 0) out += ", ";
    out += header_safe(message.to[i]);
  }
  out += "\r\n";
  out += "Subject: " + header_safe(message.subject) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  out += "Content-Type: text/plain; charset=utf-8\r\n";
  // The empty line ends the headers, so any further header has to be added above it.
  out += "\r\n";
  for (char c : message.body) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

Result<std::string> send_mail(const SmtpServer& server, const MailMessage& message) {
  if (common::js_is_blank(server.host) || common::js_is_blank(message.from) || message.to.empty()) {
    return Error(std::string(kSendRequired));
  }
  if (!is_valid_host(server.host)) return Error(std::string(kBadHost));
  if (holds_control(message.from)) return Error(std::string(kBadAddress));
  // Every recipient is checked before curl starts, so one bad address stops the whole message.
  for (const auto& to : message.to) {
    if (holds_control(to)) return Error(std::string(kBadAddress));
  }

  CurlCommand command;
  command.args = {"curl",        "-sS",       "--max-time", std::to_string(server.timeout_secs), server_address(server),
                  "--mail-from", message.from};
  // curl takes one address per --mail-rcpt, so the option is repeated for each recipient.
  for (const auto& to : message.to) {
    command.args.push_back("--mail-rcpt");
    command.args.push_back(to);
  }
  if (auto s = server.auth_args(command); !s.ok()) return std::move(s).error();
  // The "-" makes curl read the message from standard input, which run_child fills.
  command.args.push_back("--upload-file");
  command.args.push_back("-");

  const ChildRun run = run_child(command.args, format_message(message), command.config_fd());
  if (auto failed = run.as_error(kCurlSpawnError, kCurlRunError)) return std::move(*failed);
  // With -sS curl prints no progress but still reports errors, so its standard error holds the
  // reason; the fixed text covers an empty one.
  if (run.exit_code != 0) {
    std::string err = trimmed_err(run);
    return Error(err.empty() ? std::string("SMTP send failed.") : err);
  }
  // The number is the size of the recipient list, so two entries give "sent (2 recipient(s))".
  return "sent (" + std::to_string(message.to.size()) + " recipient(s))";
}

Result<std::string> verify_smtp(const SmtpServer& server) {
  if (common::js_is_blank(server.host)) return Error(std::string(kSmtpHostRequired));
  if (!is_valid_host(server.host)) return Error(std::string(kBadHost));

  CurlCommand command;
  // No sender, recipient or upload is given, so the check mails nothing.
  command.args = {"curl", "-sS", "--max-time", std::to_string(server.timeout_secs), server_address(server)};
  if (auto s = server.auth_args(command); !s.ok()) return std::move(s).error();

  const ChildRun run = run_child(command.args, "", command.config_fd());
  if (auto failed = run.as_error(kCurlRunError, kCurlRunError)) return std::move(*failed);
  if (run.exit_code != 0) {
    std::string err = trimmed_err(run);
    return Error(err.empty() ? std::string("SMTP connection failed.") : err);
  }
  return std::string("SMTP connection OK.");
}

}  // namespace http

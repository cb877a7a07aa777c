// Mail over SMTP through the `curl` program: `send_mail` delivers one plain-text message,
// `verify_smtp` only checks that the server answers and accepts the login.
//
// A login never appears among curl's arguments: it goes through a curl configuration file
// that only this user can read and that is removed once curl has ended. With a login and
// plain SMTP, curl must upgrade the connection to TLS before logging in. Both functions
// block their thread for up to about `timeout_secs` and share no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace http {

// The arguments of one curl run being built, and the private configuration file it may
// read; the file is removed when the command goes away, so the command must outlive the
// curl process that reads it.
class CurlCommand {
 public:
  CurlCommand() = default;
  CurlCommand(const CurlCommand&) = delete;
  CurlCommand& operator=(const CurlCommand&) = delete;
  ~CurlCommand();

  std::vector<std::string> args;

  // Writes `config` to a new file readable only by this user and adds "-K <file>".
  common::Status add_private_config(std::string_view config);

 private:
  std::string private_file_;  // empty, or the path of the file this command created
};

struct SmtpServer {
  std::string host;
  std::optional<std::string> user;      // no login when absent or empty
  std::optional<std::string> password;  // in clear text; absent counts as empty
  std::uint32_t timeout_secs = 15;
  std::uint16_t port = 587;
  bool secure = false;  // true: TLS from the first byte ("smtps"); false: "smtp"

  // Adds the login and the TLS choice to the command.
  common::Status auth_args(CurlCommand& command) const;
};

struct MailMessage {
  std::string from;             // envelope sender and "From" header
  std::vector<std::string> to;  // envelope recipients, in order, and the "To" header
  std::string subject;
  std::string body;  // plain text with line-feed line ends
};

// "sent (N recipient(s))", or an error.
common::Result<std::string> send_mail(const SmtpServer& server, const MailMessage& message);
// "SMTP connection OK.", or an error.
common::Result<std::string> verify_smtp(const SmtpServer& server);
// The exact message text handed to the server.
std::string format_message(const MailMessage& message);

}  // namespace http

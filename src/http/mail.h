// Mail over SMTP through the `curl` program: `send_mail` delivers one plain-text message,
// `verify_smtp` only checks that the server answers and accepts the login.
//
// A login never appears among curl's arguments and never touches a disk: it goes to curl
// as a configuration in an anonymous in-memory file that curl holds as descriptor 3 and
// that vanishes with the last descriptor, whatever way the process ends. With a login and
// plain SMTP, curl must upgrade the connection to TLS before logging in. Both functions
// block their thread for up to about `timeout_secs` and share no state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/fd.h"

namespace http {

// The arguments of one curl run being built, and the private configuration it may read;
// the command must outlive the curl process that reads it (hand config_fd() to run_child
// as the child's descriptor 3).
class CurlCommand {
 public:
  std::vector<std::string> args;

  // Puts `config` in an in-memory file and adds "-K /dev/fd/3".
  common::Status add_private_config(std::string_view config);
  // The in-memory file for the child's descriptor 3, or -1 when none was added.
  int config_fd() const { return config_.get(); }

 private:
  common::Fd config_;  // invalid, or the private configuration
};

// The refusal of a server without a host.
inline constexpr std::string_view kSmtpHostRequired = "SMTP host is required.";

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

// Plain-TCP HTTP connections.
#include "net/http_session_impl.h"

namespace net::detail {

void start_plain_session(asio::ip::tcp::socket socket, std::string peer, std::shared_ptr<ServeShared> shared,
                         Admission admission) {
  // On the heap the socket keeps one address, which the deadline and IdleState refer to; `false`
  // ends up in each request's `secure`.
  start_session(std::make_unique<asio::ip::tcp::socket>(std::move(socket)), std::move(peer), false, std::move(shared),
                std::move(admission));
}

void start_plain_refusal(asio::ip::tcp::socket socket, Budget::Lease refusal) {
  // Never registered through ServeShared::add, so a graceful stop does not ask this task to close.
  start_refusal(std::make_unique<asio::ip::tcp::socket>(std::move(socket)), std::move(refusal));
}

}  // namespace net::detail

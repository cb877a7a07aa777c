// HTTP connections over TLS whose handshake the listener has already finished.
#include <boost/asio/ssl.hpp>

#include "net/http_session_impl.h"

namespace net::detail {

void start_tls_session(std::unique_ptr<TlsStream> stream, std::string peer, std::shared_ptr<ServeShared> shared,
                       Admission admission) {
  start_session(std::move(stream), std::move(peer), true, std::move(shared), std::move(admission));
}

void start_tls_refusal(std::unique_ptr<TlsStream> stream, Budget::Lease refusal) {
  start_refusal(std::move(stream), std::move(refusal));
}

}  // namespace net::detail

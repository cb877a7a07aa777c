// The one answer shape of every server of the program (dashboard, launcher, setup wizard):
// the outer layer `express_shape`, the framework-style not-found page, the OPTIONS answer,
// the charset rule for text types, and the fallbacks the routers install for paths and
// methods they do not route. Client-side paths of the single-page UI answer the UI shell.
// Pure functions over request and answer values; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_server.h"
#include "net/http_types.h"

namespace net {

inline constexpr std::string_view kNotFoundCsp = "default-src 'none'";

// Shapes the answer `answer` to the request `method` `path` (the path without its query).
Response shape_answer(std::string_view method, std::string_view path, Response answer);
// The outer layer: every request through `inner`, every answer through shape_answer and
// then compress_json_answer (net/content_coding.h). A state-changing request a browser
// sent from another origin's page is answered 403 (see net/same_origin.h) without
// reaching `inner`.
Handler express_shape(Handler inner);

// 200, empty body, and the OptionsAnswer marker with the methods.
Response options_answer(std::vector<std::string> methods);
// 404 with the "Cannot METHOD /path" page.
Response express_not_found(std::string_view method, std::string_view path);
// The content type with "; charset=utf-8" appended, or nothing when it stays as it is.
std::optional<std::string> with_charset(std::string_view content_type);
// True for a client-side path of the single-page UI.
bool shell_path(std::string_view path);

// The fallbacks, given the request's method and path.
Response catch_all(std::string_view method, std::string_view path);
Response dashboard_method_fallback(std::string_view method, std::string_view path);
Response method_fallback(std::string_view method, std::string_view path);
Response not_found(std::string_view method, std::string_view path);

}  // namespace net

// The result of a request extractor: the extracted value, or the finished answer that
// refuses the request (the handler then does not run and answers it unchanged).
#pragma once

#include <cassert>
#include <utility>
#include <variant>

#include "web/http_types.h"

namespace web {

template <class T>
class [[nodiscard]] Extracted {
 public:
  Extracted(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Extracted(Response refusal) : v_(std::in_place_index<1>, std::move(refusal)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }

  const Response& refusal() const& { assert(!ok()); return std::get<1>(v_); }
  Response&& refusal() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, Response> v_;
};

}  // namespace web

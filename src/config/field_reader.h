// Reads the fields of one record object in order, keeping the first failure, so that a
// record reader is a list of fields rather than a ladder of error checks:
//
//   record_fields::Reader r(obj);
//   r.required("name", out.name);
//   r.or_default("enabled", out.enabled);   // absent: the value `out.enabled` already has
//   r.optional("runtime", out.runtime);     // absent or null: none
//   if (r.failed()) return r.error();
//
// Once a field has failed, later calls do nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/record.h"

namespace record_fields {

class Reader {
 public:
  explicit Reader(const record::Object& object) : o_(object) {}

  template <class T>
  void required(std::string_view key, T& out) {
    if (error_) return;
    keep(o_.template required<T>(key), out);
  }
  template <class T>
  void or_default(std::string_view key, T& out) {
    if (error_) return;
    keep(o_.template or_default<T>(key, out), out);
  }
  template <class T>
  void optional(std::string_view key, std::optional<T>& out) {
    if (error_) return;
    keep(o_.template optional<T>(key), out);
  }
  // An optional object of another module, kept whole: absent or null is none; any other
  // value must be an object.
  void opaque_object(std::string_view key, std::string_view struct_name,
                     std::optional<common::Json>& out) {
    if (error_) return;
    std::optional<common::Json> v;
    keep(o_.template optional<common::Json>(key), v);
    if (error_) return;
    if (v && !v->is_object()) {
      error_ = record::invalid_type(*v, "struct " + std::string(struct_name), o_.context(),
                                    o_.child(key));
      return;
    }
    out = std::move(v);
  }
  // Fails the record with a message of the caller's (with the field's position).
  void fail(common::Error e) {
    if (!error_) error_ = std::move(e);
  }

  bool failed() const { return error_.has_value(); }
  common::Error error() && { return std::move(*error_); }
  const record::Object& object() const { return o_; }

 private:
  template <class R, class T>
  void keep(R&& r, T& out) {
    if (!r.ok()) {
      error_ = std::move(r).error();
      return;
    }
    out = std::move(r).value();
  }

  const record::Object& o_;
  std::optional<common::Error> error_;
};

}  // namespace record_fields

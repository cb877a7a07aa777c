/*
 * Checks that the shapes derived from field tables agree with the JSON written from the same
 * tables. A sample record is turned into shapes in both modes and rendered as compact text to pin
 * each key, its optional mark and its type. Written values are then walked key by key against
 * their shapes, first for the sample in its emptiest and fullest form, then for the server's own
 * records.
 */
#include "common/record_shape.h"

#include <gtest/gtest.h>

#include "config/notifications_config.h"
#include "config/project_settings.h"
#include "config/workflow.h"
#include "dashboard/run_state.h"
#include "runs/run_routes.h"

// The shapes the generator of the web UI's types asks the records for.
common::RecordShape ombrix_ts_shape_Workflow();
common::RecordShape ombrix_ts_shape_QueueEntry();
common::RecordShape ombrix_ts_shape_RunStatusResponse();
common::RecordShape ombrix_ts_shape_NotificationsConfig();
common::RecordShape ombrix_ts_shape_ProjectSettings();

namespace {

using common::FieldShape;
using common::Json;
using common::ShapeMode;
using common::TypeShape;

enum class Shade { kLight, kDark };

struct Part {
  std::string id;
};

// One field of every kind and flag a table declares.
struct Sample {
  std::string name;
  std::uint16_t port = 80;
  bool enabled = false;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::optional<Shade> shade;
  std::vector<std::string> tags;
  std::map<std::string, std::int64_t> limits;
  std::optional<Json> plugin;
  std::string token;
  std::vector<Part> parts;
  std::optional<Part> main;
};

}  // namespace

// Stands outside the unnamed namespace because a template can be specialised only in a namespace
// that encloses it. The names listed here become the choice type's texts, in this order.
template <>
struct common::Choices<Shade> {
  static constexpr std::string_view kType = "Shade";
  static constexpr std::pair<Shade, std::string_view> kNames[] = {{Shade::kLight, "light"}, {Shade::kDark, "dark"}};
};

OMBRIX_WRITTEN_FIELDS(Part, std::make_tuple(field("id", &R::id)));

// The order of this list is the key order the expected texts below rely on. note and hint are both
// optional strings and differ only in kOmitEmpty, which shows the flag's effect on its own; the
// same member types with other flags give other shapes.
OMBRIX_WRITTEN_FIELDS(Sample,
                      std::make_tuple(field("name", &R::name, kRequired), field("port", &R::port),
                                      field("enabled", &R::enabled, kOmitEmpty), field("note", &R::note),
                                      field("hint", &R::hint, kOmitEmpty), field("shade", &R::shade, kOmitEmpty),
                                      field("tags", &R::tags), field("limits", &R::limits, kOmitEmpty),
                                      field("plugin", &R::plugin, kOmitEmpty, OpaqueObject{"Plugin"}),
                                      field("token", &R::token, kReadOnly | kRequired),
                                      field("parts", &R::parts, 0, ByTable{}), field("main", &R::main, 0, ByTable{})));

namespace {

// A compact text of a type: the TypeScript the generator writes, with "record" for a
// reference to another record.
std::string text(const TypeShape& t) {
  using K = TypeShape::Kind;
  switch (t.kind) {
    case K::kString:
      return "string";
    case K::kBoolean:
      return "boolean";
    case K::kNumber:
      return "number";
    case K::kUnknown:
      return "unknown";
    case K::kObject:
      return "object";
    case K::kChoice: {
      std::string out;
      // Only the first name goes without the separator, so light and dark give "light" | "dark",
      // each within its quotes.
      for (const auto& n : t.names) out += (out.empty() ? "\"" : " | \"") + n + "\"";
      return out;
    }
    case K::kList:
      // Lists, maps and nullables keep the type they wrap as items[0], so nested types are
      // rendered by recursion, and a wrapper without an item would be read out of bounds.
      return text(t.items[0]) + "[]";
    case K::kMap:
      return "map of " + text(t.items[0]);
    case K::kNullable:
      return text(t.items[0]) + " | null";
    case K::kRecord:
      return "record";
    case K::kFields:
      return "fields";
  }
  return "?";
}

std::string text(const std::vector<FieldShape>& fields) {
  std::string out;
  // Each field ends in a semicolon and a space, so the expected strings end in a space too.
  for (const auto& f : fields) out += f.key + (f.optional ? "?: " : ": ") + text(f.type) + "; ";
  return out;
}

TEST(RecordShape, AnAnswerFollowsTheWriterAndABodyTheReader) {
  const auto fields = common::Table<Sample>::fields;
  // In an answer a key is optional when the writer may leave it out, which kOmitEmpty and
  // kReadOnly both allow. note has no such flag and is written as null when unset, hence "string |
  // null"; hint is left out instead, so it never carries null.
  EXPECT_EQ(text(common::field_shapes(fields, ShapeMode::kAnswer)),
            "name: string; port: number; enabled?: boolean; note: string | null; hint?: string; "
            "shade?: \"light\" | \"dark\"; tags: string[]; limits?: map of number; plugin?: object; "
            "token?: string; parts: record[]; main: record | null; ");
  // In a body only kRequired makes a key mandatory: port becomes optional though an answer always
  // has it, and token turns from optional to mandatory. Every std::optional member also takes null
  // here, whether or not it has kOmitEmpty.
  EXPECT_EQ(text(common::field_shapes(fields, ShapeMode::kBody)),
            "name: string; port?: number; enabled?: boolean; note?: string | null; hint?: string | null; "
            "shade?: \"light\" | \"dark\" | null; tags?: string[]; limits?: map of number; plugin?: object | null; "
            "token: string; parts?: record[]; main?: record | null; ");
}

TEST(RecordShape, ARecordFieldNamesTheTypeItHolds) {
  const auto shape = common::record_shape<Sample>("Sample", ShapeMode::kAnswer);
  EXPECT_EQ(shape.type_id, typeid(Sample).name());
  // The last field is main, a nullable whose items[0] is the record; its names hold one entry, the
  // type id by which the record can be found. A field added after main in the table would break
  // this line.
  EXPECT_EQ(shape.fields.back().type.items[0].names, std::vector<std::string>{typeid(Part).name()});
}

// Whether the written value is of the shape's type (records held by a field only as objects).
bool fits(const Json& v, const TypeShape& t) {
  using K = TypeShape::Kind;
  switch (t.kind) {
    case K::kString:
      return v.is_string();
    case K::kBoolean:
      return v.is_boolean();
    case K::kNumber:
      return v.is_number();
    case K::kUnknown:
      return true;
    case K::kObject:
    case K::kRecord:
    case K::kFields:
      return v.is_object();
    case K::kChoice:
      // The string test must come first, because get<std::string>() throws on a value of another
      // type.
      return v.is_string() && std::find(t.names.begin(), t.names.end(), v.get<std::string>()) != t.names.end();
    case K::kList:
      // An empty array fits whatever its element type is, so an element is checked only when the
      // value written has one.
      return v.is_array() && std::all_of(v.begin(), v.end(), [&](const Json& item) { return fits(item, t.items[0]); });
    case K::kMap:
      return v.is_object() && std::all_of(v.begin(), v.end(), [&](const Json& item) { return fits(item, t.items[0]); });
    case K::kNullable:
      return v.is_null() || fits(v, t.items[0]);
  }
  return false;
}

// Every key written is declared with a type that fits, and every key not declared optional
// is written.
void expect_fits(const Json& written, const std::vector<FieldShape>& shape) {
  // A fatal assertion in a helper returns from the helper alone, so the calling test goes on to
  // its next case.
  ASSERT_TRUE(written.is_object()) << written.dump();
  for (auto it = written.begin(); it != written.end(); ++it) {
    const auto f = std::find_if(shape.begin(), shape.end(), [&](const FieldShape& s) { return s.key == it.key(); });
    // Fatal because the next line dereferences f, which would be the end iterator for an
    // undeclared key.
    ASSERT_NE(f, shape.end()) << "undeclared key " << it.key();
    EXPECT_TRUE(fits(it.value(), f->type)) << it.key() << " = " << it.value().dump() << " is not " << text(f->type);
  }
  for (const auto& f : shape) {
    EXPECT_TRUE(f.optional || written.contains(f.key)) << "missing key " << f.key;
  }
}

TEST(RecordShape, WhatTheWriterWritesFitsTheAnswerShape) {
  const auto answer = common::field_shapes(common::Table<Sample>::fields, ShapeMode::kAnswer);
  // The initialisers are positional and follow the member order of Sample: port is 1, limits maps
  // k to 2, token is "secret". Every field is set, so each key the writer can produce is checked,
  // while Sample{} covers the keys that are left out.
  Sample filled{"n", 1, true, "a", "b", Shade::kDark, {"t"}, {{"k", 2}}, Json::object(), "secret", {{"p"}}, Part{"m"}};
  for (const Sample& s : {Sample{}, filled}) expect_fits(common::write_fields(s), answer);
}

TEST(RecordShape, TheServersAnswersFitTheirDeclaredShapes) {
  config::Workflow workflow;
  workflow.id = "w";
  // A default step gives the list an element to check, since an empty one would pass with any
  // element type.
  workflow.steps.push_back(config::WorkflowStep{});
  dashboard::QueuedRun queued;
  // Sets the optional list and the status so that the queue entry is checked both bare and with
  // these values present.
  queued.retry_steps = std::vector<config::WorkflowStep>{config::WorkflowStep{}};
  queued.status = "running";
  const struct {
    common::RecordShape shape;
    Json written;
  } cases[] = {
      {ombrix_ts_shape_Workflow(), to_json(workflow)},
      {ombrix_ts_shape_QueueEntry(), to_json(dashboard::QueuedRun{})},
      {ombrix_ts_shape_QueueEntry(), to_json(queued)},
      {ombrix_ts_shape_RunStatusResponse(), to_json(runs::refused(std::nullopt, "no"))},
      {ombrix_ts_shape_NotificationsConfig(), to_json(config::NotificationsConfig{})},
      {ombrix_ts_shape_ProjectSettings(), to_json(config::ProjectSettings{})},
  };
  for (const auto& c : cases) {
    // Adds the record's name to each failure inside the helper, which otherwise reports only a
    // key.
    SCOPED_TRACE(c.shape.ts_name);
    expect_fits(c.written, c.shape.fields);
  }
}

}  // namespace

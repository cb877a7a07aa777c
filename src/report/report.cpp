#include "report/report.h"

#include "report/json_pull.h"
#include "report/record_schema.h"

namespace report::schema {

template <>
struct Schema<Stats> {
  static constexpr const char* kName = "Stats";
  static constexpr auto fields = std::make_tuple(
      field("startTime", &Stats::startTime), field("duration", &Stats::duration),
      field("expected", &Stats::expected), field("unexpected", &Stats::unexpected),
      field("flaky", &Stats::flaky), field("skipped", &Stats::skipped));
  static constexpr unsigned kRequired = 0;
  static constexpr std::size_t kMinArrayLength = 0;
};

template <>
struct Schema<TestError> {
  static constexpr const char* kName = "TestError";
  static constexpr auto fields = std::make_tuple(field("message", &TestError::message));
  static constexpr unsigned kRequired = 0;
  // The message has no default in the positional form.
  static constexpr std::size_t kMinArrayLength = 1;
};

template <>
struct Schema<TestResult> {
  static constexpr const char* kName = "TestResult";
  static constexpr auto fields = std::make_tuple(
      field("status", &TestResult::status), field("duration", &TestResult::duration),
      field("errors", &TestResult::errors), field("attachments", &TestResult::attachments));
  static constexpr unsigned kRequired = 0;
  static constexpr std::size_t kMinArrayLength = 0;
};

template <>
struct Schema<Test> {
  static constexpr const char* kName = "Test";
  static constexpr auto fields = std::make_tuple(
      field("expectedStatus", &Test::expectedStatus), field("projectName", &Test::projectName),
      field("status", &Test::status), field("results", &Test::results));
  static constexpr unsigned kRequired = 0;
  static constexpr std::size_t kMinArrayLength = 0;
};

template <>
struct Schema<Spec> {
  static constexpr const char* kName = "Spec";
  static constexpr auto fields =
      std::make_tuple(field("title", &Spec::title), field("ok", &Spec::ok),
                      field("tests", &Spec::tests), field("tags", &Spec::tags));
  static constexpr unsigned kRequired = 0;
  static constexpr std::size_t kMinArrayLength = 0;
};

template <>
struct Schema<Suite> {
  static constexpr const char* kName = "Suite";
  static constexpr auto fields =
      std::make_tuple(field("title", &Suite::title), field("file", &Suite::file),
                      field("specs", &Suite::specs), field("suites", &Suite::suites));
  static constexpr unsigned kRequired = 0;
  // `file` (second) and `suites` (fourth) have no default in the positional form.
  static constexpr std::size_t kMinArrayLength = 4;
};

template <>
struct Schema<Report> {
  static constexpr const char* kName = "Report";
  static constexpr auto fields =
      std::make_tuple(field("suites", &Report::suites), field("stats", &Report::stats));
  static constexpr unsigned kRequired = 0;
  static constexpr std::size_t kMinArrayLength = 0;
};

namespace {

// One of the four attachment fields as last given: absent or null, a string, or a value
// of another type (which drops the attachment).
enum class Given { kDefault, kText, kWrong };

void read_lenient_text(Reader& r, std::string& text, Given& given) {
  const Kind k = r.peek();
  if (k == Kind::kString) {
    r.read_string(text);
    given = Given::kText;
  } else if (k == Kind::kNull) {
    r.read_null();
    text.clear();
    given = Given::kDefault;
  } else {
    r.skip_value();
    given = Given::kWrong;
  }
}

}  // namespace

void read_attachments(Reader& r, std::vector<Attachment>& out) {
  out.clear();
  if (r.peek() != Kind::kArray) {
    r.skip_value();
    return;
  }
  r.enter_array();
  std::string path, body;
  for (bool more = r.first_element(); more; more = r.next_element()) {
    if (r.peek() != Kind::kObject) {
      r.skip_value();
      continue;
    }
    Attachment a;
    Given name = Given::kDefault, type = Given::kDefault, path_given = Given::kDefault,
          body_given = Given::kDefault;
    r.enter_object();
    std::string_view key;
    for (bool m = r.first_key(key); m; m = r.next_key(key)) {
      if (key == "name") {
        read_lenient_text(r, a.name, name);
      } else if (key == "contentType") {
        read_lenient_text(r, a.contentType, type);
      } else if (key == "path") {
        read_lenient_text(r, path, path_given);
      } else if (key == "body") {
        read_lenient_text(r, body, body_given);
      } else {
        r.skip_value();
      }
    }
    if (name == Given::kWrong || type == Given::kWrong || path_given == Given::kWrong ||
        body_given == Given::kWrong) {
      continue;
    }
    if (path_given == Given::kText) a.path = std::move(path);
    if (body_given == Given::kText) a.body = std::move(body);
    out.push_back(std::move(a));
  }
}

}  // namespace report::schema

namespace report {

common::Result<Report> read_report(std::string_view text) {
  json_pull::Reader reader(text, kMaxDepth);
  Report out;
  try {
    schema::read_record(reader, out);
    reader.finish();
  } catch (const json_lex::Failure& f) {
    return reader.error_of(f);
  }
  return out;
}

void read_report_value(json_pull::Reader& reader, Report& out) {
  schema::read_record(reader, out);
}

std::optional<Attachment> attachment_of(const common::Json& value) {
  if (!value.is_object()) return std::nullopt;
  Attachment a;
  const auto text = [&](const char* key, std::optional<std::string>& slot) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    slot = it->get<std::string>();
    return true;
  };
  std::optional<std::string> name, type;
  if (!text("name", name) || !text("contentType", type) || !text("path", a.path) ||
      !text("body", a.body)) {
    return std::nullopt;
  }
  a.name = name.value_or("");
  a.contentType = type.value_or("");
  return a;
}

std::vector<Attachment> lenient_attachments(const common::Json& value) {
  std::vector<Attachment> out;
  if (!value.is_array()) return out;
  for (const auto& item : value) {
    if (auto a = attachment_of(item)) out.push_back(std::move(*a));
  }
  return out;
}

}  // namespace report

namespace record {

using report::schema::decode_record;

common::Result<report::Report> Decoder<report::Report>::decode(const common::Json& v,
                                                               const Context& cx,
                                                               const std::string& path) {
  return decode_record<report::Report>(v, cx, path);
}
common::Result<report::Stats> Decoder<report::Stats>::decode(const common::Json& v,
                                                             const Context& cx,
                                                             const std::string& path) {
  return decode_record<report::Stats>(v, cx, path);
}
common::Result<report::Suite> Decoder<report::Suite>::decode(const common::Json& v,
                                                             const Context& cx,
                                                             const std::string& path) {
  return decode_record<report::Suite>(v, cx, path);
}
common::Result<report::Spec> Decoder<report::Spec>::decode(const common::Json& v,
                                                           const Context& cx,
                                                           const std::string& path) {
  return decode_record<report::Spec>(v, cx, path);
}
common::Result<report::Test> Decoder<report::Test>::decode(const common::Json& v,
                                                           const Context& cx,
                                                           const std::string& path) {
  return decode_record<report::Test>(v, cx, path);
}
common::Result<report::TestResult> Decoder<report::TestResult>::decode(
    const common::Json& v, const Context& cx, const std::string& path) {
  return decode_record<report::TestResult>(v, cx, path);
}
common::Result<report::TestError> Decoder<report::TestError>::decode(const common::Json& v,
                                                                     const Context& cx,
                                                                     const std::string& path) {
  return decode_record<report::TestError>(v, cx, path);
}

}  // namespace record

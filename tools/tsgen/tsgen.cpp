// Build-time generator: writes the TypeScript types of the records that the server's answers
// and bodies use (web/src/api/generated.ts) from the records' field tables. Each record named
// below declares its shape beside its table (common/record_shape.h); the generator links the
// program's libraries, asks each for its shape and prints one TypeScript declaration per
// record, in this list's order. A field that holds a record nobody named, or a record of the
// other mode (an answer inside a body), fails the run with the record and field named, so the
// file never refers to a type it does not declare or import.
//
// Usage: ombrix_tsgen <output .ts>
// The output is written to a temporary name and renamed; an unchanged file is left as it is.
#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "common/record_shape.h"

// Hand-written types first: they declare no fields, only the name a field refers to.
#define OMBRIX_TS_RECORDS(X) \
  X(GitAuth)                 \
  X(XrayAuth)                \
  X(Health)                  \
  X(UserInfoRecord)          \
  X(MessageResult)           \
  X(Capabilities)            \
  X(ProjectStatus)           \
  X(ProjectEditResult)       \
  X(ProjectCreate)           \
  X(ProjectClone)            \
  X(ProjectEdit)             \
  X(RunStatusResponse)       \
  X(QueueEntry)              \
  X(Schedule)                \
  X(RunSummary)              \
  X(TestRow)                 \
  X(StatusTotals)            \
  X(RunRef)                  \
  X(DiffTotals)              \
  X(RunDiff)                 \
  X(StabilityPoint)          \
  X(StabilitySummary)        \
  X(Stability)               \
  X(TestStat)                \
  X(ErrorGroupTest)          \
  X(ErrorGroup)              \
  X(LastFailure)             \
  X(LastFailures)            \
  X(RunWorkflow)             \
  X(RunEnvironment)          \
  X(ActiveReport)            \
  X(ReportTestError)         \
  X(ReportAttachment)        \
  X(ReportTestResult)        \
  X(ReportTest)              \
  X(ReportSpec)              \
  X(ReportSuite)             \
  X(ReportStats)             \
  X(Report)                  \
  X(SavedRun)                \
  X(StepInfo)                \
  X(StepTest)                \
  X(ReportActivation)        \
  X(CatalogTest)             \
  X(RequirementTest)         \
  X(Requirement)             \
  X(DashboardTile)           \
  X(ProjectSettings)         \
  X(Release)                 \
  X(ReleaseSummaryRun)       \
  X(ReleaseSummaryTest)      \
  X(ReleaseVersions)         \
  X(ReleaseAuditHead)        \
  X(ReleaseSummary)          \
  X(ReleaseCheck)            \
  X(ReleaseVerification)     \
  X(AuditVerification)       \
  X(EnvVar)                  \
  X(WorkflowStep)            \
  X(Workflow)                \
  X(VaultAuth)               \
  X(VaultSettings)           \
  X(ExecSettings)            \
  X(SecretsConfig)           \
  X(GitLastPull)             \
  X(GitConfig)               \
  X(TaskStatus)              \
  X(XrayStatusMap)           \
  X(XrayLastPush)            \
  X(XrayConfig)              \
  X(RpStatusMap)             \
  X(RpLastPush)              \
  X(ReportPortalConfig)      \
  X(NotifyChannel)           \
  X(MailChannel)             \
  X(LastNotify)              \
  X(NotificationsConfig)     \
  X(InfluxDbConfig)          \
  X(PrometheusConfig)        \
  X(MetricsLastPush)         \
  X(GrafanaConfig)           \
  X(OidcLastLogin)           \
  X(OidcConfig)              \
  X(PlaywrightInfo)          \
  X(BrowserEntry)            \
  X(ArtifactStatus)          \
  X(MirrorReport)            \
  X(DiskInfo)                \
  X(EnvironmentReport)

#define OMBRIX_TS_DECLARE(Name) common::RecordShape ombrix_ts_shape_##Name();
OMBRIX_TS_RECORDS(OMBRIX_TS_DECLARE)
#undef OMBRIX_TS_DECLARE

namespace {

using common::FieldShape;
using common::RecordShape;
using common::ShapeMode;
using common::TypeShape;

constexpr const char* kHandwrittenModule = "./handwritten";

std::string readable(const std::string& type_id) {
  int status = 0;
  char* name = abi::__cxa_demangle(type_id.c_str(), nullptr, nullptr, &status);
  if (status != 0 || name == nullptr) return type_id;
  std::string out(name);
  std::free(name);
  return out;
}

std::string quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool is_identifier(const std::string& key) {
  if (key.empty() || (key[0] >= '0' && key[0] <= '9')) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$';
    if (!ok) return false;
  }
  return true;
}

class Writer {
 public:
  explicit Writer(const std::vector<RecordShape>& shapes) {
    for (const auto& s : shapes) by_type_.emplace(s.type_id, &s);
  }

  // The TypeScript of one type; `where` names the field for an error.
  std::string type(const TypeShape& t, ShapeMode mode, const std::string& where) {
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
        return "Record<string, unknown>";
      case K::kChoice: {
        std::string out;
        for (const auto& name : t.names) out += (out.empty() ? "" : " | ") + quoted(name);
        return out;
      }
      case K::kList: {
        const std::string item = type(t.items[0], mode, where);
        return (item.find(' ') == std::string::npos ? item : "(" + item + ")") + "[]";
      }
      case K::kMap:
        return "Record<string, " + type(t.items[0], mode, where) + ">";
      case K::kNullable:
        return type(t.items[0], mode, where) + " | null";
      case K::kFields:
        return inline_fields(t.fields, mode, where);
      case K::kRecord:
        return reference(t.names[0], mode, where);
    }
    return "unknown";
  }

  std::string declaration(const RecordShape& s) {
    std::string out = "export interface " + s.ts_name + " {\n";
    for (const auto& f : s.fields) {
      out += "  " + key(f) + ": " + type(f.type, s.mode, s.ts_name + "." + f.key) + ";\n";
    }
    return out + "}\n";
  }

  const std::set<std::string>& imports() const { return imports_; }
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  static std::string key(const FieldShape& f) {
    return (is_identifier(f.key) ? f.key : quoted(f.key)) + (f.optional ? "?" : "");
  }

  std::string inline_fields(const std::vector<FieldShape>& fields, ShapeMode mode, const std::string& where) {
    std::string out = "{ ";
    for (const auto& f : fields) out += key(f) + ": " + type(f.type, mode, where + "." + f.key) + "; ";
    return out + "}";
  }

  std::string reference(const std::string& type_id, ShapeMode mode, const std::string& where) {
    const auto it = by_type_.find(type_id);
    if (it == by_type_.end()) {
      errors_.push_back(where + " holds " + readable(type_id) + ", which declares no TypeScript name");
      return "unknown";
    }
    const RecordShape& target = *it->second;
    if (target.handwritten) {
      imports_.insert(target.ts_name);
    } else if (target.mode != mode) {
      errors_.push_back(where + " holds " + target.ts_name + ", declared as " +
                        (target.mode == ShapeMode::kAnswer ? "an answer" : "a body") + " only");
    }
    return target.ts_name;
  }

  std::map<std::string, const RecordShape*> by_type_;
  std::set<std::string> imports_;
  std::vector<std::string> errors_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: ombrix_tsgen <output .ts>\n";
    return 2;
  }
  const std::vector<RecordShape> shapes = {
#define OMBRIX_TS_CALL(Name) ombrix_ts_shape_##Name(),
      OMBRIX_TS_RECORDS(OMBRIX_TS_CALL)
#undef OMBRIX_TS_CALL
  };
  Writer writer(shapes);
  std::string body;
  for (const auto& s : shapes) {
    if (!s.handwritten) body += "\n" + writer.declaration(s);
  }
  if (!writer.errors().empty()) {
    for (const auto& e : writer.errors()) std::cerr << "ombrix_tsgen: " << e << "\n";
    return 1;
  }
  std::string text =
      "// Written by tools/tsgen from the field tables of the server's records: do not edit.\n"
      "// After a table changes, `cmake --build build --target api_types` writes it again.\n";
  if (!writer.imports().empty()) {
    std::string names;
    for (const auto& name : writer.imports()) names += (names.empty() ? "" : ", ") + name;
    text += "import type { " + names + " } from \"" + kHandwrittenModule + "\";\n";
  }
  text += body;

  const std::filesystem::path out = argv[1];
  {
    std::ifstream old(out, std::ios::binary);
    std::stringstream held;
    held << old.rdbuf();
    if (old && held.str() == text) return 0;
  }
  const std::filesystem::path tmp = out.string() + ".tmp";
  {
    std::ofstream file(tmp, std::ios::binary | std::ios::trunc);
    file << text;
    if (!file.flush()) {
      std::cerr << "ombrix_tsgen: cannot write " << tmp << "\n";
      return 1;
    }
  }
  std::error_code ec;
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::cerr << "ombrix_tsgen: cannot write " << out << ": " << ec.message() << "\n";
    return 1;
  }
  return 0;
}

// Writers of the report tree: keys in declaration order; `tags` and `attachments` left
// out when empty, `path` and `body` when none; `file`, `suites` and `message` written as
// null when none; everything else always.
#include "report/json_out.h"
#include "report/report.h"

namespace report {
namespace {

void write_attachment(JsonOut& w, const Attachment& a) {
  w.open_object();
  w.key("name");
  w.string(a.name);
  w.key("contentType");
  w.string(a.contentType);
  // Tests for a held text, not for a non-empty one: a path of "" is still written as an empty
  // string, and only none drops the key.
  if (a.path) {
    w.key("path");
    w.string(*a.path);
  }
  if (a.body) {
    w.key("body");
    w.string(*a.body);
  }
  w.close_object();
}

void write_result(JsonOut& w, const TestResult& r) {
  w.open_object();
  w.key("status");
  w.string(r.status);
  w.key("duration");
  w.number(r.duration);
  // The key is written even without errors, which gives "errors":[]. An error without a message
  // still takes its place as {"message":null}, so the list keeps its length.
  w.key("errors");
  w.open_array();
  for (const auto& e : r.errors) {
    w.item();
    w.open_object();
    w.key("message");
    w.string_or_null(e.message);
    w.close_object();
  }
  w.close_array();
  if (!r.attachments.empty()) {
    w.key("attachments");
    w.open_array();
    for (const auto& a : r.attachments) {
      w.item();
      write_attachment(w, a);
    }
    w.close_array();
  }
  w.close_object();
}

void write_test(JsonOut& w, const Test& t) {
  w.open_object();
  w.key("expectedStatus");
  w.string(t.expectedStatus);
  w.key("projectName");
  w.string(t.projectName);
  w.key("status");
  w.string(t.status);
  w.key("results");
  w.open_array();
  // Each value in an array is announced by item() and each value in an object by key(); a field
  // added to a record has to keep to that.
  for (const auto& r : t.results) {
    w.item();
    write_result(w, r);
  }
  w.close_array();
  w.close_object();
}

void write_spec(JsonOut& w, const Spec& s) {
  w.open_object();
  w.key("title");
  w.string(s.title);
  w.key("ok");
  w.boolean(s.ok);
  w.key("tests");
  w.open_array();
  for (const auto& t : s.tests) {
    w.item();
    write_test(w, t);
  }
  w.close_array();
  // A spec without tags ends after its tests: title "t", ok true and no tests give
  // {"title":"t","ok":true,"tests":[]} in the compact form.
  if (!s.tags.empty()) {
    w.key("tags");
    w.open_array();
    for (const auto& tag : s.tags) {
      w.item();
      w.string(tag);
    }
    w.close_array();
  }
  w.close_object();
}

// Declared ahead because write_suite and write_suites call each other, one pair of calls per level
// of nested suites.
void write_suites(JsonOut& w, const std::vector<Suite>& suites);

void write_suite(JsonOut& w, const Suite& s) {
  w.open_object();
  w.key("title");
  w.string(s.title);
  w.key("file");
  w.string_or_null(s.file);
  w.key("specs");
  w.open_array();
  for (const auto& spec : s.specs) {
    w.item();
    write_spec(w, spec);
  }
  w.close_array();
  w.key("suites");
  // A list that is present but empty goes through write_suites and comes out as [], so null stands
  // for none alone. A suite "a" with no file, specs or nested list is
  // {"title":"a","file":null,"specs":[],"suites":null}.
  if (s.suites) {
    write_suites(w, *s.suites);
  } else {
    w.null();
  }
  w.close_object();
}

void write_suites(JsonOut& w, const std::vector<Suite>& suites) {
  w.open_array();
  for (const auto& s : suites) {
    w.item();
    write_suite(w, s);
  }
  w.close_array();
}

void write_stats(JsonOut& w, const Stats& s) {
  w.open_object();
  w.key("startTime");
  w.string(s.startTime);
  w.key("duration");
  w.number(s.duration);
  w.key("expected");
  w.uint(s.expected);
  w.key("unexpected");
  w.uint(s.unexpected);
  w.key("flaky");
  w.uint(s.flaky);
  w.key("skipped");
  w.uint(s.skipped);
  w.close_object();
}

// Shared by the compact and the pretty writers: layout is left wholly to the JsonOut, so both
// forms carry the same keys and values in the same order.
void write_report(JsonOut& w, const Report& r) {
  w.open_object();
  w.key("suites");
  write_suites(w, r.suites);
  w.key("stats");
  write_stats(w, r.stats);
  w.close_object();
}

}  // namespace

void append_compact(std::string& out, const Report& report) {
  JsonOut w(out, false);
  write_report(w, report);
}

void append_pretty(std::string& out, const Report& report, int depth) {
  JsonOut w(out, true, depth);
  write_report(w, report);
}

// Writes the bare array, without the enclosing report object or its stats.
void append_suites_compact(std::string& out, const std::vector<Suite>& suites) {
  JsonOut w(out, false);
  write_suites(w, suites);
}

void append_suites_pretty(std::string& out, const std::vector<Suite>& suites, int depth) {
  JsonOut w(out, true, depth);
  write_suites(w, suites);
}

std::string to_compact(const Report& report) {
  std::string out;
  append_compact(out, report);
  return out;
}

std::string to_pretty(const Report& report) {
  std::string out;
  append_pretty(out, report);
  return out;
}

}  // namespace report

// What a run keeps, masked by the run's Redactor before anyone can read it: the report
// tree of each step, and every file the run leaves in its folder.
//
// The report tree is masked in its texts (titles, file names, tags, project names, error
// messages with their stacks, attachment names and text bodies); statuses, counts and
// attachment paths stay, so the tree reads and links as before. A base64 body is masked
// on its decoded text when it decodes to UTF-8 text.
//
// A run folder is sealed once its processes have ended: every regular file below it is
// masked on its decoded content and made 0600, every folder 0700; links are neither
// followed nor changed. How a file is read depends on what it is:
//   - a ".json" document: its string values, written again as JSON;
//   - a ".zip" archive, and the report data a Playwright HTML report embeds in its page
//     (a base64 zip inside `<template id="playwrightReportBase64">`): each entry by the
//     same rules, the archive written again;
//   - other UTF-8 text without NUL bytes: the text itself;
//   - anything else (images, videos) is left as it is.
// A file is rewritten only when something in it changed, as an atomic replacement, so a
// crash leaves the old or the new file. Failures are dropped: sealing never fails toward
// the run. Runs on the run's thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "report/report.h"
#include "secrets/redact.h"

namespace runner {

void redact_report(const secrets::Redactor& redactor, report::Report& report);

void seal_run_folder(const secrets::Redactor& redactor, const std::filesystem::path& folder);

// One file's bytes masked by the rules above (`name` chooses how it is read); nothing
// when nothing changed.
std::optional<std::string> redact_file_bytes(const secrets::Redactor& redactor, std::string_view name,
                                             std::string_view bytes);

}  // namespace runner

// What a run keeps, masked by the run's Redactor before anyone can read it: the report
// tree of each step, and every file the run leaves in its folder.
//
// Masking works on bytes, not on decoded text: a secret's UTF-8 bytes are masked wherever
// they stand in an attachment body, a file or an archive entry, whatever else it holds
// (bytes that are not UTF-8, NUL bytes). Pictures are the exception: an image or a video,
// known by the signature its bytes begin with (PNG, JPEG, GIF, WebP, BMP, WebM/Matroska,
// MP4/QuickTime, AVI), is left as it is.
//
// The report tree is masked in its texts (titles, file names, tags, project names, error
// messages with their stacks, attachment names and bodies); statuses, counts and
// attachment paths stay, so the tree reads and links as before. A body that is base64 is
// masked on the bytes it decodes to and encoded again; any other body as it is written.
//
// A run folder is sealed once its processes have ended (run_seal.cpp): every regular file
// below it is masked and made 0600, every folder 0700; links are neither followed nor
// changed. How a file is read depends on what it is:
//   - a ".json" document of up to 4 MiB: its string values, an attachment's base64 "body"
//     on its bytes as above, written again as JSON;
//   - a ".zip" archive, and the report data a Playwright HTML report embeds in its page
//     (a base64 zip inside `<template id="playwrightReportBase64">`): each entry by the
//     same rules, read as a stream; archives inside archives are opened three deep;
//   - anything else, a ".zip" that is no archive and a larger JSON document included: its
//     bytes, read as a stream.
// Archives are read a piece at a time, and the bytes one seal may unpack from them have a
// budget (SealLimits). An entry that cannot be scanned, because the budget is spent, it
// cannot be read or it is an archive nested too deep, is removed from its archive and
// named in a line for the run log: a possible secret is never left unscanned.
// A file is rewritten only when something in it changed, as an atomic replacement, so a
// crash leaves the old or the new file. Other failures are dropped: sealing never fails
// toward the run. Runs on the run's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "secrets/redact.h"

namespace runner {

void redact_report(const secrets::Redactor& redactor, report::Report& report);

// What one seal may unpack from the archives of a run folder: the larger of `floor_bytes`
// and `folder_factor` times the bytes of the folder's files; and how many archives deep
// it opens archives.
struct SealLimits {
  std::uint64_t floor_bytes = std::uint64_t{1} << 30;
  std::uint64_t folder_factor = 100;
  int max_depth = 3;
};

// Seals the folder by the rules above; the lines (masked, without line breaks) that say
// what was removed, for the run's log.
std::vector<std::string> seal_run_folder(const secrets::Redactor& redactor, const std::filesystem::path& folder,
                                         const SealLimits& limits = {});

// ---- pieces the seal shares with the report tree -------------------------------------

// Whether bytes that begin with `head` (16 bytes suffice) are an image or a video.
bool is_picture(std::string_view head);

// An attachment body masked in place by the rules above.
void mask_attachment_body(const secrets::Redactor& redactor, std::string& body);

// A JSON document masked on its decoded texts, attachment bodies on their bytes, written
// again (indented by two when the original held a line break, compact otherwise);
// nothing when it is not JSON or nothing in it changed.
std::optional<std::string> redact_json(const secrets::Redactor& redactor, std::string_view document);

}  // namespace runner

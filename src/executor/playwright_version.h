// The Playwright version a project uses, read from its files without running anything:
// for a Node project from its installed package, its lockfile or its package.json; for a
// Python project from the pin in its requirements.txt. Versions are plain "X.Y.Z".
// The official Playwright container image of that version is a project's base image.
// Pure apart from reading the project's files; never fails; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace executor {

// Trimmed of JavaScript white space, leading "^", "~", "=", "v" and "V" dropped, then
// accepted only as three dot-separated groups of ASCII digits.
std::optional<std::string> normalise(std::string_view version);

// The first of these that holds the version as text decides: the "version" of
// node_modules/@playwright/test/package.json; package-lock.json's
// packages["node_modules/@playwright/test"].version; package.json's "@playwright/test"
// under "dependencies", then under "devDependencies". Missing or unparsable files are
// skipped; a deciding text that does not normalise gives nothing.
std::optional<std::string> node_playwright_version(const std::filesystem::path& project);

// The lowest Node.js version the installed @playwright/test says it runs on: the text after
// ">=" of its package.json's engines.node, trimmed, when that is one such bound of one to three
// dot-separated groups of digits (">=18", ">= 20.0.0"); nothing for any other form.
std::optional<std::string> node_required_by_playwright(const std::filesystem::path& project);

// The first requirements.txt line whose part before "==" (after cutting the line at its
// first "#") is "playwright" (trimmed, ASCII case ignored) gives the text after "==",
// normalised.
std::optional<std::string> python_playwright_version(const std::filesystem::path& project);

// The repositories of the official image for Node projects and of its Python variant.
inline constexpr std::string_view kNodeBaseRepo = "mcr.microsoft.com/playwright";
inline constexpr std::string_view kPythonBaseRepo = "mcr.microsoft.com/playwright/python";

}  // namespace executor

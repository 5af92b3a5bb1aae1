/*
 * Gives tests a scratch directory, file access and shell scripts that stand in for system tools.
 * FakeTools puts its directory ahead of the old PATH, so a tool run by name finds the script
 * first. Each script appends its arguments to one shared log before it answers, and calls() parses
 * that log back. PATH belongs to the whole process, so overlapping FakeTools objects must be
 * destroyed in reverse order.
 */
#include "tunnel/test_util.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace halvex::tunnel::testutil {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "hxt-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl holds the real path afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Flushing here brings out write errors that the stream's destructor would swallow.
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out.push_back(c);
  }
  return out + "'";
}

FakeTools::FakeTools() : log_(dir_.file("calls.log")) {
  const char* old = ::getenv("PATH");
  oldPath_ = old ? old : "";
  ::setenv("PATH", (dir_.path() + ":" + oldPath_).c_str(), 1);
  spit(log_, "");
}

FakeTools::~FakeTools() { ::setenv("PATH", oldPath_.c_str(), 1); }

void FakeTools::add(const std::string& tool, const std::vector<Canned>& answers) {
  std::string script = "#!/bin/sh\n{ printf '%s\\0%s\\0' " + shellQuote(tool) +
                       " \"$#\"; for a in \"$@\"; do printf '%s\\0' \"$a\"; done; } >> " + shellQuote(log_) + "\n";
  for (const auto& c : answers) {
    // The count is compared first, so a call with extra arguments does not match. The first
    // matching answer exits, so earlier ones win.
    script += "if [ \"$#\" -eq " + std::to_string(c.args.size()) + " ]";
    for (size_t i = 0; i < c.args.size(); ++i)
      script += " && [ \"${" + std::to_string(i + 1) + "}\" = " + shellQuote(c.args[i]) + " ]";
    script += "; then printf '%s' " + shellQuote(c.output) + "; exit " + std::to_string(c.status) + "; fi\n";
  }
  script += "exit 0\n";
  std::string path = dir_.file(tool);
  spit(path, script);
  ::chmod(path.c_str(), 0755);
}

std::vector<std::vector<std::string>> FakeTools::calls() const {
  std::string raw = slurp(log_);
  std::vector<std::string> tokens;
  size_t start = 0;
  for (size_t nul; (nul = raw.find('\0', start)) != std::string::npos; start = nul + 1)
    tokens.push_back(raw.substr(start, nul - start));
  std::vector<std::vector<std::string>> out;
  for (size_t i = 0; i + 1 < tokens.size();) {
    std::vector<std::string> call{tokens[i]};
    // "ip", "2", "link", "show" becomes {ip, link, show}; the count tells where the next call
    // starts.
    size_t n = std::stoul(tokens[i + 1]);
    i += 2;
    for (size_t k = 0; k < n && i < tokens.size(); ++k) call.push_back(tokens[i++]);
    out.push_back(std::move(call));
  }
  return out;
}

void FakeTools::clearCalls() { spit(log_, ""); }

}  // namespace halvex::tunnel::testutil

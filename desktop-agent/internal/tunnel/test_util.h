#pragma once
// Test helpers of package tunnel: temporary directories, whole-file access and
// fake system tools that record how they were called.
#include <string>
#include <vector>

namespace halvex::tunnel::testutil {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string slurp(const std::string& path);  // whole content, "" when unreadable
void spit(const std::string& path, const std::string& content);
bool exists(const std::string& path);  // without following a final symbolic link
std::string shellQuote(const std::string& s);

// Names table-driven test cases after their "name" member.
struct CaseName {
  template <class Info>
  std::string operator()(const Info& i) const {
    return i.param.name;
  }
};

// One canned answer: when a tool is called with exactly `args` it prints
// `output` and exits with `status`. Calls without a canned answer print nothing
// and succeed.
struct Canned {
  std::vector<std::string> args;
  std::string output;
  int status = 0;
};

// Shell scripts put first on PATH for the lifetime of the object. Every call is
// recorded as {tool, arg1, ...}; arguments are stored NUL-separated and
// count-prefixed, so blanks, quotes and line feeds come back unchanged.
class FakeTools {
 public:
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  void add(const std::string& tool, const std::vector<Canned>& answers);
  // Where the fake of tool is, for code that takes a tool's path.
  std::string toolPath(const std::string& tool) const { return dir_.file(tool); }
  std::vector<std::vector<std::string>> calls() const;
  void clearCalls();

 private:
  TempDir dir_;
  std::string log_;
  std::string oldPath_;
};

}  // namespace halvex::tunnel::testutil

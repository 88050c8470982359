// A private temporary folder for one test or fixture, removed with everything
// in it when the object goes away (unless PM_KEEP_TEST_DIRS is set, for
// post-mortems).
#pragma once

#include <string>

namespace pm_test {

class TempDir {
 public:
  // Creates $TMPDIR/<prefix>XXXXXX (TMPDIR defaults to /tmp). Aborts the test
  // program when the folder cannot be made: nothing sensible can follow.
  explicit TempDir(const std::string& prefix = "pm-test-");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace pm_test

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace {

const std::string kEntree = std::string(PM_SOURCE_DIR) + "/config/desktop/ch.pellmora.mail.desktop";

TEST(EntreeBureau, ValidAndClaimsBothSchemes) {
  std::ifstream in(kEntree);
  ASSERT_TRUE(in) << kEntree;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string t = ss.str();
  EXPECT_NE(t.find("\nExec=pellmora-mail %u\n"), std::string::npos);
  EXPECT_NE(t.find("\nMimeType=x-scheme-handler/mailto;x-scheme-handler/pellmora-mail;\n"), std::string::npos);

  std::string cmd = "desktop-file-validate '" + kEntree + "' 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string sortie;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) sortie += buf;
  int st = ::pclose(p);
  EXPECT_EQ(st, 0) << sortie;
  EXPECT_EQ(sortie, "");  // neither errors nor hints
}

}  // namespace

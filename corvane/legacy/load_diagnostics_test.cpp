/*
 * Tests which words turn the verbose switch on, and that load diagnostics reach the service log
 * but not standard output. A guard sets or clears the environment variable for one scope and then
 * puts back what was there.
 */
#include "corvane/legacy/load_diagnostics.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/support/service_log.h"

namespace corvane {
namespace {

// Sets DRAVOQ_VERBOSE for the test's lifetime and restores what was there.
class VerboseSwitch {
 public:
  explicit VerboseSwitch(const char* value) {
    // The old value is copied into a string before setenv or unsetenv can replace the storage
    // getenv pointed at.
    if (const char* old = std::getenv("DRAVOQ_VERBOSE")) old_ = old;
    if (value == nullptr) {
      ::unsetenv("DRAVOQ_VERBOSE");
    } else {
      ::setenv("DRAVOQ_VERBOSE", value, 1);
    }
  }
  // An originally unset variable is unset again rather than set to an empty value.
  ~VerboseSwitch() {
    if (old_) {
      ::setenv("DRAVOQ_VERBOSE", old_->c_str(), 1);
    } else {
      ::unsetenv("DRAVOQ_VERBOSE");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(LegacyVerbose, AcceptsTheUsualYesWords) {
  for (const char* on : {"1", "true", "YES", " y ", "On\n", "True"}) {
    VerboseSwitch set(on);
    EXPECT_TRUE(legacy_verbose_enabled()) << on;
  }
  // The empty string, other words and multi-word values are all off.
  for (const char* off : {"0", "", "no", "off", "yes please", "2"}) {
    VerboseSwitch set(off);
    EXPECT_FALSE(legacy_verbose_enabled()) << off;
  }
  VerboseSwitch unset(nullptr);
  EXPECT_FALSE(legacy_verbose_enabled());
}

TEST(LegacyVerbose, WritesToTheLogNeverToStandardOutput) {
  const mf::test::ServiceLog log;
  {
    VerboseSwitch set("yes");
    ::testing::internal::CaptureStdout();
    // With the switch on, this call must leave standard output empty while its lines go to the
    // log.
    log_processor_load("doc_processor", {{"docx", true}, {"html", false}});
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  }
  {
    // With the switch off, this processor's name must not appear anywhere in the log.
    VerboseSwitch set(nullptr);
    log_processor_load("quiet_processor", {{"docx", true}});
  }
  const std::string text = log.text();
  EXPECT_NE(text.find("[doc_processor] start pid="), std::string::npos) << text;
  EXPECT_NE(text.find("[doc_processor] loading docx reader"), std::string::npos) << text;
  EXPECT_NE(text.find("[doc_processor] docx reader loaded"), std::string::npos) << text;
  EXPECT_NE(text.find("[doc_processor] html reader not available"), std::string::npos) << text;
  EXPECT_EQ(text.find("quiet_processor"), std::string::npos) << text;
}

}  // namespace
}  // namespace corvane

// Build information from os-release texts, the licence notice and the OCR probe
// against stand-in tesseract programs.

#include "commands/info.h"

#include <gtest/gtest.h>

#include "tests/support/fake_programs.h"
#include "tests/support/in_child.h"
#include "tests/support/temp_dir.h"

namespace mf::commands {
namespace {

using mf::test::FakePrograms;
using mf::test::TempDir;

TEST(BuildInfo, OperatingSystemFromOsRelease) {
  struct Case {
    std::string text;
    std::string os;
  };
  // Drives os_from_release directly through CRLF endings, repeated surrounding quotes, the first
  // of two PRETTY_NAME lines winning, and the fallback for an empty value, an indented key, no key
  // and no text at all.
  const std::vector<Case> cases = {
      {"NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n",
       "linux Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME=Arch Linux\n", "linux Arch Linux"},
      {"PRETTY_NAME=\"Fedora 40\"\r\nID=fedora\r\n", "linux Fedora 40"},
      {"PRETTY_NAME=\"\"\"Odd\"\"\"", "linux Odd"},
      {"PRETTY_NAME=\"first\"\nPRETTY_NAME=\"second\"\n", "linux first"},
      {"PRETTY_NAME=\"\"\n", "linux x86_64"},
      {"PRETTY_NAME=\n", "linux x86_64"},
      {" PRETTY_NAME=\"indented\"\n", "linux x86_64"},
      {"NAME=Debian\n", "linux x86_64"},
      {"", "linux x86_64"},
  };
  for (const Case& c : cases) EXPECT_EQ(os_from_release(c.text), c.os) << c.text;

  TempDir tmp;
  // Reads a real file through build_info, covering the file read and the compiled-in version and
  // commit.
  const auto file = tmp.write("os-release", "PRETTY_NAME=\"Test OS 1\"\n");
  const BuildInfo info = build_info(file);
  EXPECT_EQ(info.version, "0.1.0-beta.1");
  EXPECT_EQ(info.commit, "74eda19");
  EXPECT_EQ(info.os, "linux Test OS 1");
  EXPECT_EQ(build_info(tmp / "missing").os, "linux x86_64");
  // The byte 0xFF never occurs in valid UTF-8, so the file is rejected and the default name stays.
  EXPECT_EQ(build_info(tmp.write("bad", "PRETTY_NAME=\"\xff\"\n")).os, "linux x86_64");
  // Compact dump of the ordered object; the key order matches the insertion order in to_json.
  EXPECT_EQ(to_json(info).dump(), R"({"version":"0.1.0-beta.1","commit":"74eda19","os":"linux Test OS 1"})");
}

TEST(Licences, NoticeNamesBothModelsUnderMit) {
  const std::string_view notice = licence_notice();
  // Pins the notice's length, so any change to its text, spacing or line breaks fails here.
  EXPECT_EQ(notice.size(), 2665u);
  EXPECT_TRUE(notice.ends_with("SOFTWARE.\n"));
  const std::string rule(80, '=');
  const std::string bge = rule + "\nBAAI/bge-base-en-v1.5\n" + rule + "\nMIT License\n";
  const std::string florence =
      rule + "\nmicrosoft/Florence-2-base (ONNX weights via onnx-community/Florence-2-base)\n" + rule +
      "\nMIT License\n";
  const auto first = notice.find(bge);
  const auto second = notice.find(florence);
  ASSERT_NE(first, std::string_view::npos);
  ASSERT_NE(second, std::string_view::npos);
  EXPECT_LT(first, second);
  // The two characters before the second section's rule must be the last line's newline followed
  // by an empty line.
  EXPECT_EQ(notice.substr(second - 2, 2), "\n\n");  // an empty line before the second section
  EXPECT_NE(notice.find("Copyright (c) Microsoft Corporation."), std::string_view::npos);
}

TEST(Tesseract, ProbeNeedsAProgramThatEndsWell) {
  FakePrograms programs;
  EXPECT_FALSE(check_tesseract());  // none on the PATH

  // The script exits 3 unless --version is its only argument, so success also proves that the
  // probe passes exactly that argument.
  programs.add("tesseract",
               "[ \"$1\" = --version ] && [ $# -eq 1 ] || exit 3\necho 'tesseract 5.3.0'\nexit 0");
  EXPECT_TRUE(check_tesseract());

  // This program starts but exits with status 1, which counts as a failed probe.
  programs.add("tesseract", "echo broken >&2\nexit 1");
  EXPECT_FALSE(check_tesseract());

  // The script kills its own shell with signal 9, so the process starts but does not end with
  // status 0.
  programs.add("tesseract", "kill -9 $$");
  EXPECT_FALSE(check_tesseract());
}

}  // namespace
}  // namespace mf::commands

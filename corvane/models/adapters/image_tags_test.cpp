// Automatic tags from pixels and paths.

#include "corvane/models/adapters/image_tags.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "corvane/core/errors.h"
#include "corvane/utils/image_io.h"

namespace corvane {
namespace {

const std::filesystem::path kImages = std::filesystem::path(MF_FIXTURE_DIR) / "images";

// Worked aspects: 1080/1920 = 0.5625 gives "0.56", 300/200 gives "1.50" trimmed to "1.5", and a
// zero height gives no aspect.
TEST(ImageTags, OrientationAndAspect) {
  const struct {
    int w, h;
    const char* orientation;
    const char* aspect;
  } cases[] = {
      {1920, 1080, "landscape", "1.78"}, {512, 512, "square", "1.0"}, {1080, 1920, "portrait", "0.56"},
      {300, 200, "landscape", "1.5"},    {5, 0, "landscape", ""},
  };
  for (const auto& c : cases) {
    const auto [orientation, aspect] = compute_orientation_aspect(c.w, c.h);
    EXPECT_EQ(orientation, c.orientation) << c.w << "x" << c.h;
    EXPECT_EQ(aspect, c.aspect) << c.w << "x" << c.h;
  }
}

// All black means mean 0 and sd 0 (low, low), no edges (minimal) and a single hex after
// de-duplication, even with k=5. No source pattern matches the path, so there is no source part,
// only project=srv/pics.
TEST(ImageTags, AnAllBlackImageIsDarkFlatAndOneColourWhateverK) {
  const img::Image black = img::decode_image(kImages / "black.png");
  EXPECT_EQ(dominant_colors(black, 5), std::vector<std::string>{"#000000"});
  const ExposureContrast light = exposure_contrast(black);
  EXPECT_EQ(light.exposure, "low");
  EXPECT_EQ(light.contrast, "low");
  EXPECT_EQ(edge_texture(black).first, "minimal");
  const std::string tags = auto_tags(black, 64, 64, "/srv/pics/black.png", "black.png", 5);
  EXPECT_EQ(tags,
            " \u00b7 #auto: orientation=square; aspect=1.0; colors=#000000; exposure=low; contrast=low; "
            "texture=minimal; project=srv/pics");
}

// The noise fixture must keep k distinct colours for k up to 5, from palettes of 4, 6 and 8.
TEST(ImageTags, NoiseIsBusyAndColourCountFollowsK) {
  const img::Image noise = img::decode_image(kImages / "noise.png");
  EXPECT_EQ(edge_texture(noise).first, "busy");
  EXPECT_EQ(exposure_contrast(noise).contrast, "high");
  EXPECT_EQ(dominant_colors(noise, 2).size(), 2u);
  EXPECT_EQ(dominant_colors(noise, 3).size(), 3u);
  EXPECT_EQ(dominant_colors(noise, 5).size(), 5u);
}

// The tags ask the interrupt between their steps and between bands of rows of each; what it throws
// stops them and passes up, never taken for a tag that failed on its own.
TEST(ImageTags, WhatTheInterruptThrowsStopsTheTags) {
  // A no-op interrupt must leave the text unchanged and counts how often it is asked. Each run
  // then throws at one of those calls, and every position must surface CancelledError rather than
  // being swallowed as a failed tag.
  const img::Image noise = img::decode_image(kImages / "noise.png");
  const std::string plain = auto_tags(noise, 128, 128, "/srv/pics/noise.png", "noise.png");
  int asked = 0;
  EXPECT_EQ(auto_tags(noise, 128, 128, "/srv/pics/noise.png", "noise.png", 3, [&asked] { ++asked; }), plain);
  ASSERT_GE(asked, 3);
  for (int stop_at = 1; stop_at <= asked; ++stop_at) {
    SCOPED_TRACE(stop_at);
    int calls = 0;
    const img::Interrupt interrupt = [&calls, stop_at] {
      if (++calls == stop_at) throw CancelledError("cancelled");
    };
    EXPECT_THROW(auto_tags(noise, 128, 128, "/srv/pics/noise.png", "noise.png", 3, interrupt),
                 CancelledError);
  }
}

// The cases cover: "Downloads/" matching download(s) followed by a slash; "IMG_1234" matching only
// after lower-casing; "pixel" giving android; a doubled backslash counting as one separator; and a
// path with no folders giving no project.
TEST(ImageTags, SourceHintsAndProject) {
  const struct {
    const char* path;
    const char* name;
    std::vector<std::string> hints;
    const char* project;
  } cases[] = {
      {"/home/ann/Downloads/Screenshot 2024-03-01.png",
       "Screenshot 2024-03-01.png",
       {"screenshot", "download"},
       "ann/Downloads"},
      {"/srv/photos/IMG_1234.jpg", "IMG_1234.jpg", {"iphone"}, "srv/photos"},
      {"/art/pixel_art.png", "pixel_art.png", {"android"}, "art"},
      {"plain.png", "plain.png", {}, ""},
      {"/top.png", "top.png", {}, ""},
      {"C:\\Users\\bob\\\\WhatsApp Images\\x.jpg", "x.jpg", {"whatsapp"}, "bob/WhatsApp Images"},
  };
  for (const auto& c : cases) {
    const auto [hints, project] = source_hints(c.path, c.name);
    EXPECT_EQ(hints, c.hints) << c.path;
    EXPECT_EQ(project, c.project) << c.path;
  }
  // Labels are sorted and unique in the tag text.
  const img::Image black = img::decode_image(kImages / "black.png");
  const std::string tags =
      auto_tags(black, 64, 64, "/home/ann/Downloads/Screenshot.png", "Screenshot.png", 2);
  EXPECT_NE(tags.find("source=download,screenshot; project=ann/Downloads"), std::string::npos) << tags;
}

}  // namespace
}  // namespace corvane
